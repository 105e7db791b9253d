#include "halvern_policy/filesystem.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "halvern_path/components.hpp"
#include "halvern_path/hash.hpp"
#include "halvern_path/lexical.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_policy::filesystem {

namespace {

using halvern_path::ComponentKind;
using path::PathSelectorKind;

constexpr std::string_view kGitDirectory = ".git";

std::unexpected<PolicyError> invalid_rule(std::string message) {
    return std::unexpected(PolicyError::invalid_rule(std::move(message)));
}

std::unexpected<PolicyError> invalid_protected(std::string_view path, std::string reason) {
    return std::unexpected(
        PolicyError::invalid_protected_path(std::string(path), std::move(reason)));
}

// How deep a scope reaches: / counts 0, /Users/me 2, /w/p/. 2.
std::size_t name_count(std::string_view path) {
    const auto components = halvern_path::significant_components(path);
    return std::ranges::count_if(
        components, [](const halvern_path::Component& c) { return c.kind == ComponentKind::Name; });
}

// Whether `path` lies within one of the selector's resolved paths, and the depth of the deepest
// such path.
std::optional<std::size_t> deepest_containing(const PathSelector& selector, std::string_view path,
                                              const PathResolutionContext& context) {
    std::optional<std::size_t> deepest;
    for (const std::string& scope : selector.resolve(context)) {
        if (halvern_path::is_within(path, scope)) {
            deepest = std::max(deepest.value_or(0), name_count(scope));
        }
    }
    return deepest;
}

AccessMode merged_access(AccessMode a, AccessMode b) {
    if (a == AccessMode::Deny || b == AccessMode::Deny) {
        return AccessMode::Deny;
    }
    return a == AccessMode::Write && b == AccessMode::Write ? AccessMode::Write : AccessMode::Read;
}

void merge_rule_into(FilesystemRule& kept, const FilesystemRule& later) {
    kept.access = merged_access(kept.access, later.access);
    if (later.missing_path != MissingPathBehavior::Skip) {
        kept.missing_path = MissingPathBehavior::Error;
    }
    for (const PathSelector& subpath : later.read_only_subpaths) {
        if (std::ranges::find(kept.read_only_subpaths, subpath) == kept.read_only_subpaths.end()) {
            kept.read_only_subpaths.push_back(subpath);
        }
    }
    if (kept.access != AccessMode::Write) {
        kept.read_only_subpaths.clear();
    }
}

struct Proposal {
    AccessDecision decision;
    std::size_t specificity;
};

// What one matching, non-denying rule proposes for the path, or nothing when it does not match.
std::optional<Proposal> propose(const FilesystemRule& rule, std::string_view path,
                                const PathResolutionContext& context) {
    std::size_t specificity = 0;
    if (rule.target.is_glob()) {
        if (!rule.target.glob().matches(path, context)) {
            return std::nullopt;
        }
        specificity = rule.target.glob().specificity();
    } else {
        const auto depth = deepest_containing(rule.target.selector(), path, context);
        if (!depth) {
            return std::nullopt;
        }
        specificity = *depth;
    }
    switch (rule.access) {
        case AccessMode::Deny:
            return Proposal{AccessDecision::Deny, specificity};
        case AccessMode::Read:
            return Proposal{AccessDecision::Read, specificity};
        case AccessMode::Write:
            break;
    }
    std::optional<std::size_t> read_only_depth;
    for (const PathSelector& subpath : rule.read_only_subpaths) {
        if (const auto depth = deepest_containing(subpath, path, context)) {
            read_only_depth = std::max(read_only_depth.value_or(0), *depth);
        }
    }
    if (read_only_depth) {
        return Proposal{AccessDecision::Read, std::max(specificity, *read_only_depth)};
    }
    return Proposal{AccessDecision::Write, specificity};
}

}  // namespace

FilesystemTargetKey::FilesystemTargetKey(const FilesystemTarget& target)
    : value_(
          target.is_glob()
              ? std::variant<PathSelector, path::PatternSemanticKey>(target.glob().semantic_key())
              : std::variant<PathSelector, path::PatternSemanticKey>(target.selector())) {}

std::size_t hash_value(const FilesystemTargetKey& key) {
    std::size_t seed = key.value_.index();
    halvern_path::hash_combine(seed,
                               std::visit([](const auto& v) { return hash_value(v); }, key.value_));
    return seed;
}

std::expected<FilesystemRule, PolicyError> FilesystemRule::from_target(FilesystemTarget target,
                                                                       AccessMode access) {
    if (target.is_glob() && access != AccessMode::Deny) {
        return std::unexpected(PolicyError::unsupported_glob_access(access));
    }
    return FilesystemRule{{}, std::move(target), MissingPathBehavior::Error, access};
}

std::expected<FilesystemRule, PolicyError> FilesystemRule::with_read_only_subpath(
    PathSelector subpath) && {
    if (access != AccessMode::Write) {
        return invalid_rule("read-only subpaths require a writable parent rule");
    }
    if (!target.is_glob()) {
        const PathSelector& parent = target.selector();
        const bool comparable =
            parent.kind() == subpath.kind() && (parent.kind() == PathSelectorKind::Absolute ||
                                                parent.kind() == PathSelectorKind::WorkspaceRoot);
        if (comparable && !halvern_path::is_within(subpath.path(), parent.path())) {
            return invalid_rule("read-only subpath must be below the writable parent rule");
        }
    }
    read_only_subpaths.push_back(std::move(subpath));
    return std::move(*this);
}

std::expected<std::string, PolicyError> validate_protected_relative_path(std::string_view path) {
    if (path.empty()) {
        return invalid_protected(path, "path must not be empty");
    }
    if (path::contains_nul(path)) {
        return invalid_protected(path, "path must not contain a NUL character");
    }
    if (path.front() == '/') {
        return invalid_protected(path, "path must be relative");
    }
    std::string out;
    for (const halvern_path::Component& c : halvern_path::split_components(path)) {
        if (c.kind == ComponentKind::CurrentDir) {
            continue;
        }
        if (c.kind != ComponentKind::Name) {
            return invalid_protected(path, "path must not contain parent traversal or a root");
        }
        if (!out.empty()) {
            out.push_back('/');
        }
        out.append(c.text);
    }
    if (out.empty()) {
        return invalid_protected(path, "path must name a descendant");
    }
    return out;
}

FilesystemPolicy FilesystemPolicy::restricted(std::vector<FilesystemRule> rules) {
    return FilesystemPolicy{
        std::move(rules), {std::string(kGitDirectory)}, 0, FilesystemMode::Restricted};
}

std::expected<FilesystemPolicy, PolicyError> FilesystemPolicy::with_rule(FilesystemRule rule) && {
    if (mode != FilesystemMode::Restricted) {
        return invalid_rule("filesystem rules require a restricted filesystem policy");
    }
    if (rule.target.is_glob() && rule.access != AccessMode::Deny) {
        return std::unexpected(PolicyError::unsupported_glob_access(rule.access));
    }
    rules.push_back(std::move(rule));
    return std::move(*this);
}

std::expected<FilesystemPolicy, PolicyError> FilesystemPolicy::with_glob_scan_max_depth(
    std::uint64_t depth) && {
    if (mode != FilesystemMode::Restricted) {
        return invalid_rule("glob scan depth requires a restricted filesystem policy");
    }
    glob_scan_max_depth = depth;
    return std::move(*this);
}

std::expected<FilesystemPolicy, PolicyError>
FilesystemPolicy::with_additional_protected_relative_path(std::string_view path) && {
    if (mode != FilesystemMode::Restricted) {
        return invalid_rule("protected paths require a restricted filesystem policy");
    }
    std::string normalized = HALVERN_TRY(validate_protected_relative_path(path));
    const bool present = std::ranges::any_of(protected_relative_paths, [&](const std::string& p) {
        return halvern_path::paths_equal(p, normalized);
    });
    if (!present) {
        protected_relative_paths.push_back(std::move(normalized));
    }
    return std::move(*this);
}

FilesystemPolicy FilesystemPolicy::dangerously_allow_git_write() && {
    std::erase_if(protected_relative_paths,
                  [](const std::string& p) { return halvern_path::paths_equal(p, kGitDirectory); });
    return std::move(*this);
}

std::expected<void, PolicyError> FilesystemPolicy::validate() const {
    if (mode != FilesystemMode::Restricted) {
        if (!rules.empty() || glob_scan_max_depth != 0 || !protected_relative_paths.empty()) {
            return invalid_rule(
                "unrestricted and external filesystem policies cannot contain local settings");
        }
    } else {
        for (const FilesystemRule& rule : rules) {
            if (rule.target.is_glob() && rule.access != AccessMode::Deny) {
                return std::unexpected(PolicyError::unsupported_glob_access(rule.access));
            }
            if (rule.access != AccessMode::Write && !rule.read_only_subpaths.empty()) {
                return invalid_rule("read-only subpaths require a writable parent rule");
            }
        }
    }
    for (const std::string& path : protected_relative_paths) {
        HALVERN_TRY(validate_protected_relative_path(path));
    }
    return {};
}

std::expected<FilesystemPolicy, PolicyError> FilesystemPolicy::normalized() const {
    HALVERN_TRY(validate());
    if (mode != FilesystemMode::Restricted) {
        return *this;
    }
    FilesystemPolicy out{{}, protected_relative_paths, glob_scan_max_depth, mode};
    std::unordered_map<FilesystemTargetKey, std::size_t> positions;
    for (const FilesystemRule& rule : rules) {
        const auto [it, inserted] =
            positions.emplace(FilesystemTargetKey(rule.target), out.rules.size());
        if (inserted) {
            out.rules.push_back(rule);
        } else {
            merge_rule_into(out.rules[it->second], rule);
        }
    }
    return out;
}

std::expected<AccessDecision, PolicyError> FilesystemPolicy::access_for_path(
    std::string_view path, const PathResolutionContext& context) const {
    if (path::contains_nul(path)) {
        return std::unexpected(PolicyError::path_contains_nul(std::string(path)));
    }
    if (!path.starts_with('/')) {
        return std::unexpected(PolicyError::expected_absolute(std::string(path)));
    }
    if (halvern_path::contains_parent_traversal(path)) {
        return std::unexpected(PolicyError::parent_traversal(std::string(path)));
    }
    switch (mode) {
        case FilesystemMode::Unrestricted:
            return AccessDecision::Write;
        case FilesystemMode::External:
            return AccessDecision::External;
        case FilesystemMode::Restricted:
            break;
    }
    std::optional<Proposal> best;
    for (const FilesystemRule& rule : rules) {
        const auto proposal = propose(rule, path, context);
        if (!proposal) {
            continue;
        }
        if (proposal->decision == AccessDecision::Deny) {
            return AccessDecision::Deny;
        }
        if (!best || proposal->specificity > best->specificity) {
            best = proposal;
        } else if (proposal->specificity == best->specificity) {
            const bool both_write = best->decision == AccessDecision::Write &&
                                    proposal->decision == AccessDecision::Write;
            best->decision = both_write ? AccessDecision::Write : AccessDecision::Read;
        }
    }
    if (!best) {
        return AccessDecision::Deny;
    }
    if (best->decision == AccessDecision::Write &&
        std::ranges::any_of(protected_relative_paths, [&](const std::string& p) {
            return halvern_path::contains_component_path(path, p);
        })) {
        return AccessDecision::Read;
    }
    return best->decision;
}

}  // namespace halvern_policy::filesystem
