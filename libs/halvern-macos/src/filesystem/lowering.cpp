// Lowering both sides of a filesystem policy onto the disk.
#include "filesystem/lowering.hpp"

#include <cerrno>

#include "filesystem/disk.hpp"
#include "halvern_macos/filesystem/collector.hpp"
#include "halvern_macos/filesystem/literal_glob.hpp"
#include "halvern_macos/filesystem/system_alias.hpp"
#include "halvern_path/join.hpp"
#include "halvern_path/lexical.hpp"
#include "halvern_policy_compose/filesystem.hpp"
#include "halvern_sys/try.hpp"
#include "halvern_text/utf8.hpp"

namespace halvern_macos::filesystem {

using error::MacosFilesystemError;
using halvern_policy::AccessMode;
using halvern_policy::filesystem::AccessDecision;
using halvern_policy::filesystem::FilesystemMode;
using halvern_policy::filesystem::FilesystemPolicy;
using halvern_policy::filesystem::FilesystemRule;
using halvern_policy::filesystem::MissingPathBehavior;

namespace {

using Result = std::expected<void, MacosFilesystemError>;

bool is_absolute_safe(std::string_view path) {
    return path.starts_with('/') && !halvern_path::contains_parent_traversal(path);
}

// `canonical`, the system's resolution of `path` (or of an ancestor of it) after the walk found
// no link on its way: with no link the system resolves a path as written, so any other answer
// means the tree changed in between, a directory on the way swapped for a link by someone who
// may write there, and the rule would follow that link wherever it leads. Refused as a link.
std::expected<std::string, MacosFilesystemError> as_walked(const std::string& canonical,
                                                           const std::string& walked,
                                                           const std::string& reported) {
    std::string resolved =
        halvern_path::normalize_lexical_path(normalize_macos_system_alias(canonical));
    if (resolved != halvern_path::normalize_lexical_path(walked)) {
        return std::unexpected(MacosFilesystemError::symlink(reported));
    }
    return resolved;
}

class SideLowering {
  public:
    SideLowering(const FilesystemLoweringInput& input, FilesystemCollector& collector)
        : input_(input), collector_(collector) {}

    Result lower_side(const FilesystemPolicy& side) {
        if (side.mode == FilesystemMode::External) {
            return std::unexpected(MacosFilesystemError::external_ownership());
        }
        for (const FilesystemRule& rule : side.rules) {
            HALVERN_TRY(lower_rule(rule));
        }
        collector_.add_protected_paths(side.protected_relative_paths);
        return {};
    }

  private:
    Result lower_rule(const FilesystemRule& rule) {
        if (!rule.target.is_glob()) {
            for (const std::string& path : rule.target.selector().resolve(input_.context)) {
                HALVERN_TRY(lower_scope(rule, path));
            }
            return {};
        }
        const auto& pattern = rule.target.glob();
        if (rule.access != AccessMode::Deny) {
            return std::unexpected(MacosFilesystemError::non_deny_glob(pattern.text()));
        }
        if (pattern.is_absolute()) {
            return collector_.insert_denied_glob(
                halvern_text::lossy_utf8(normalize_macos_system_alias(pattern.text())));
        }
        for (const std::string& workspace_root : input_.context.workspace_roots().paths()) {
            const std::string root = normalize_macos_system_alias(workspace_root);
            if (!halvern_text::is_valid_utf8(root)) {
                return std::unexpected(MacosFilesystemError::glob_root_not_utf8(root));
            }
            // The root is a name, not a pattern: `ws[1]` must not become a class that misses
            // `ws[1]` itself, nor `ws*` a wildcard over its siblings.
            std::string joined = literal_glob(root);
            if (!pattern.text().empty()) {
                if (!joined.ends_with('/')) {
                    joined += '/';
                }
                joined += pattern.text();
            }
            if (!halvern_text::is_valid_utf8(joined)) {
                return std::unexpected(MacosFilesystemError::glob_root_not_utf8(root));
            }
            HALVERN_TRY(collector_.insert_denied_glob(std::move(joined)));
        }
        return {};
    }

    Result lower_scope(const FilesystemRule& rule, const std::string& path) {
        const auto decision = HALVERN_TRY(input_.decide(path));
        const std::string aliased = normalize_macos_system_alias(path);
        if (!is_absolute_safe(aliased)) {
            return std::unexpected(MacosFilesystemError::invalid_scope(aliased));
        }
        const auto walked = HALVERN_TRY(walk_for_symlinks(aliased));
        if (walked == WalkOutcome::missing) {
            if (rule.access == AccessMode::Deny) {
                return lower_missing_denial(aliased);
            }
            if (rule.missing_path == MissingPathBehavior::Skip) {
                return {};
            }
            return std::unexpected(MacosFilesystemError::required_path_missing(aliased));
        }
        const std::string canonical =
            HALVERN_TRY(canonicalize(aliased), [&](halvern_sys::IoError error) {
                return MacosFilesystemError::metadata(aliased, std::move(error));
            });
        std::string resolved = HALVERN_TRY(as_walked(canonical, aliased, aliased));
        switch (decision) {
            case AccessDecision::Read:
                collector_.put_readable(std::move(resolved));
                return {};
            case AccessDecision::Write:
                collector_.put_writable(resolved);
                return lower_read_only_subpaths(rule, resolved);
            case AccessDecision::Deny:
                collector_.put_denied(std::move(resolved));
                return {};
            case AccessDecision::External:
                break;
        }
        return std::unexpected(MacosFilesystemError::external_ownership());
    }

    // A denial of a name that does not exist yet is kept whatever the rule's missing_path says:
    // skipping it would let the name be read once the host or the command makes it, and
    // refusing it would make the profile unusable where the name is absent. The path is kept
    // below its nearest existing ancestor, resolved, and denied twice over: as a path, and by
    // a pattern matching exactly it and what lies below, so that a name appearing there
    // during the launch is judged as one a deny glob matches. The pattern is not a deny glob
    // of the profile: every grant repeats those, and a profile of thousands of such denials
    // would outgrow what a launch can carry.
    Result lower_missing_denial(const std::string& aliased) {
        const std::string lexical = halvern_path::normalize_lexical_path(aliased);
        std::string ancestor = lexical;
        std::string rest;
        std::string resolved;
        for (;;) {
            auto canonical = canonicalize(ancestor);
            if (canonical) {
                resolved = halvern_path::normalize_lexical_path(
                    HALVERN_TRY(as_walked(*canonical, ancestor, aliased)) + rest);
                break;
            }
            const auto parent = halvern_path::parent_by_components(ancestor);
            const std::optional<int> code = canonical.error().os_code();
            if (!parent || (code != ENOENT && code != ENOTDIR)) {
                return std::unexpected(
                    MacosFilesystemError::metadata(aliased, std::move(canonical.error())));
            }
            rest = ancestor.substr(parent->size() == 1 ? 0 : parent->size()) + rest;
            ancestor = *parent;
        }
        // A pattern is matched as text: a name that is not UTF-8 could not be matched exactly.
        if (!halvern_text::is_valid_utf8(resolved)) {
            return std::unexpected(MacosFilesystemError::glob_root_not_utf8(resolved));
        }
        collector_.put_denied(resolved);
        // A glob without wildcards matches its path and everything below it. Each wildcard
        // character is taken literally as a one-character class; a path holding one (or a
        // closing brace, which also counts) needs its descendants spelt out.
        std::string literal;
        for (const char c : resolved) {
            if (std::string_view("*?[{").find(c) != std::string_view::npos) {
                literal += '[';
                literal += c;
                literal += ']';
            } else {
                literal += c;
            }
        }
        if (resolved.find_first_of("*?[{}") != std::string::npos) {
            collector_.put_missing_denial(literal + "/**");
        }
        collector_.put_missing_denial(std::move(literal));
        return {};
    }

    Result lower_read_only_subpaths(const FilesystemRule& rule, const std::string& root) {
        for (const auto& selector : rule.read_only_subpaths) {
            for (const std::string& path : selector.resolve(input_.context)) {
                std::string aliased = normalize_macos_system_alias(path);
                if (!halvern_path::is_within(aliased, root)) {
                    return std::unexpected(
                        MacosFilesystemError::read_only_outside_root(aliased, root));
                }
                // A missing read-only subpath is still listed: the command may create it.
                HALVERN_TRY(walk_for_symlinks(aliased, aliased));
                collector_.put_write_denied(std::move(aliased));
            }
        }
        return {};
    }

    const FilesystemLoweringInput& input_;
    FilesystemCollector& collector_;
};

std::expected<std::string, MacosFilesystemError> lower_executable_root(
    const FilesystemLoweringInput& input, const std::string& root) {
    const auto decision = HALVERN_TRY(input.decide(root));
    if (decision == AccessDecision::Deny) {
        return std::unexpected(MacosFilesystemError::executable_root_not_readable(root));
    }
    if (decision == AccessDecision::External) {
        return std::unexpected(MacosFilesystemError::external_ownership());
    }
    const std::string aliased = normalize_macos_system_alias(root);
    if (!is_absolute_safe(aliased)) {
        return std::unexpected(MacosFilesystemError::invalid_executable_root(aliased));
    }
    const auto walked = HALVERN_TRY(walk_for_symlinks(aliased));
    if (walked == WalkOutcome::missing) {
        return std::unexpected(MacosFilesystemError::executable_root_missing(aliased));
    }
    const auto metadata_failure = [&](halvern_sys::IoError error) {
        return MacosFilesystemError::metadata(aliased, std::move(error));
    };
    const bool directory = HALVERN_TRY(is_directory(aliased), metadata_failure);
    if (!directory) {
        return std::unexpected(MacosFilesystemError::executable_root_not_directory(aliased));
    }
    const std::string canonical = HALVERN_TRY(canonicalize(aliased), metadata_failure);
    return as_walked(canonical, aliased, aliased);
}

}  // namespace

std::expected<MacosFilesystemPlan, MacosFilesystemError> lower_filesystem(
    const FilesystemLoweringInput& input) {
    if (input.effective_mode == FilesystemMode::External) {
        return std::unexpected(MacosFilesystemError::external_ownership());
    }
    FilesystemCollector collector;
    SideLowering sides(input, collector);
    for (const FilesystemPolicy* side : {&input.requested, &input.ceiling}) {
        HALVERN_TRY(sides.lower_side(*side));
    }
    collector.deny_writes_below_read_scopes();
    HALVERN_TRY(collector.apply_protected_paths());
    MacosFilesystemPlan plan = std::move(collector).finish();
    for (const std::string& root : input.context.executable_roots().paths()) {
        plan.executable_roots.push_back(HALVERN_TRY(lower_executable_root(input, root)));
    }
    plan.unrestricted = input.effective_mode == FilesystemMode::Unrestricted;
    return plan;
}

std::expected<MacosFilesystemPlan, MacosFilesystemError> MacosFilesystemPlan::lower(
    const halvern_backend_api::model::SandboxBackend& backend,
    const halvern_backend_api::model::PreparedBackendRequest& prepared) {
    const auto contract_failure = [](halvern_backend_api::model::BackendContractError error) {
        return MacosFilesystemError::backend_contract(std::move(error));
    };
    const auto sandbox = HALVERN_TRY(prepared.sandbox(backend), contract_failure);
    const auto path_context = HALVERN_TRY(prepared.path_context(backend), contract_failure);
    const auto& policy = sandbox->filesystem();
    const auto sides = policy.lowering();
    // Lowering asks about every scope of the profile: the decisions are indexed once for all of
    // them, and each question still passes the accessor guard, as one asked of the request does.
    const auto decisions = policy.decisions(*path_context);
    return lower_filesystem(FilesystemLoweringInput{
        sides.requested, sides.ceiling, policy.requirements().mode, path_context->context(),
        [&](std::string_view path) -> std::expected<AccessDecision, MacosFilesystemError> {
            HALVERN_TRY(prepared.check_reader(backend), contract_failure);
            return HALVERN_TRY(decisions.access_for_path(path), [&](halvern_policy_compose::
                                                                        CompositionError error) {
                return contract_failure(halvern_backend_api::model::BackendContractError::wrapper(
                    halvern_backend_api::model::BackendContractError::Kind::FilesystemEvaluation)(
                    std::move(error)));
            });
        }});
}

}  // namespace halvern_macos::filesystem
