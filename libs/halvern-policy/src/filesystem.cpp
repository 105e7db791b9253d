/*
 * Builds, checks and normalises the filesystem part of a sandbox policy. The with_ steps consume a
 * rule or policy and return it changed, or an error. A rule's fields are open to direct change, so
 * validate checks rules again, and normalized calls it before folding rules with the same target
 * into one. FilesystemTargetKey decides which targets are the same, and merge_rule_into keeps the
 * stricter side of each setting.
 */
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

// The stricter mode wins, Deny before Read before Write: Write with Read gives Read, and only two
// Writes give Write. The order of the arguments does not matter.
AccessMode merged_access(AccessMode a, AccessMode b) {
    if (a == AccessMode::Deny || b == AccessMode::Deny) {
        return AccessMode::Deny;
    }
    return a == AccessMode::Write && b == AccessMode::Write ? AccessMode::Write : AccessMode::Read;
}

void merge_rule_into(FilesystemRule& kept, const FilesystemRule& later) {
    kept.access = merged_access(kept.access, later.access);
    // Skip survives only when both rules ask for it; one rule that wants an error is enough.
    if (later.missing_path != MissingPathBehavior::Skip) {
        kept.missing_path = MissingPathBehavior::Error;
    }
    // The restrictions of both rules add up, without duplicates and in the order first seen.
    for (const PathSelector& subpath : later.read_only_subpaths) {
        if (std::ranges::find(kept.read_only_subpaths, subpath) == kept.read_only_subpaths.end()) {
            kept.read_only_subpaths.push_back(subpath);
        }
    }
    // Must follow the access merge. Once the result is no longer writable the subpaths restrict
    // nothing further, and validate() would refuse a rule that still had them.
    if (kept.access != AccessMode::Write) {
        kept.read_only_subpaths.clear();
    }
}

}  // namespace

// A glob is keyed by its semantic key, so spellings that differ only in separators are one target.
// A glob and a selector never compare equal, since they sit in different alternatives of the
// variant.
FilesystemTargetKey::FilesystemTargetKey(const FilesystemTarget& target)
    : value_(
          target.is_glob()
              ? std::variant<PathSelector, path::PatternSemanticKey>(target.glob().semantic_key())
              : std::variant<PathSelector, path::PatternSemanticKey>(target.selector())) {}

std::size_t hash_value(const FilesystemTargetKey& key) {
    // The alternative's index starts the hash, so a selector and a pattern with equal inner hashes
    // still start from different seeds.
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
    // A new rule has no read-only subpaths and treats a missing path as an error until changed.
    return FilesystemRule{{}, std::move(target), MissingPathBehavior::Error, access};
}

std::expected<FilesystemRule, PolicyError> FilesystemRule::with_read_only_subpath(
    PathSelector subpath) && {
    if (access != AccessMode::Write) {
        return invalid_rule("read-only subpaths require a writable parent rule");
    }
    if (!target.is_glob()) {
        const PathSelector& parent = target.selector();
        // Only two absolute or two workspace selectors can be compared without a context. For
        // parent /w, /w/docs passes and /x is refused; a pair of different kinds is accepted
        // without a comparison.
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

// Returns the names joined by "/", so "a/./b" gives "a/b". Errors quote the path as it was given.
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
    // A path such as "." has no names left, and would stand for the root itself rather than
    // something below it.
    if (out.empty()) {
        return invalid_protected(path, "path must name a descendant");
    }
    return out;
}

// Protection of .git is on from the start; only dangerously_allow_git_write takes it off.
FilesystemPolicy FilesystemPolicy::restricted(std::vector<FilesystemRule> rules) {
    return FilesystemPolicy{
        std::move(rules), {std::string(kGitDirectory)}, 0, FilesystemMode::Restricted};
}

std::expected<FilesystemPolicy, PolicyError> FilesystemPolicy::with_rule(FilesystemRule rule) && {
    if (mode != FilesystemMode::Restricted) {
        return invalid_rule("filesystem rules require a restricted filesystem policy");
    }
    // from_target makes the same check, but the access field may have been changed since the rule
    // was built.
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
    // Zero is also the starting value, and validate() reads any other number as a local setting.
    glob_scan_max_depth = depth;
    return std::move(*this);
}

std::expected<FilesystemPolicy, PolicyError>
FilesystemPolicy::with_additional_protected_relative_path(std::string_view path) && {
    if (mode != FilesystemMode::Restricted) {
        return invalid_rule("protected paths require a restricted filesystem policy");
    }
    std::string normalized = HALVERN_TRY(validate_protected_relative_path(path));
    // The comparison uses the normalised form, so adding "./.git" to a list that has ".git"
    // changes nothing.
    const bool present = std::ranges::any_of(protected_relative_paths, [&](const std::string& p) {
        return halvern_path::paths_equal(p, normalized);
    });
    if (!present) {
        protected_relative_paths.push_back(std::move(normalized));
    }
    return std::move(*this);
}

FilesystemPolicy FilesystemPolicy::dangerously_allow_git_write() && {
    // Removes entries equal to .git as a whole path; a separately added ".git/hooks" stays
    // protected. Unlike the with_ steps it has no mode check and cannot fail.
    std::erase_if(protected_relative_paths,
                  [](const std::string& p) { return halvern_path::paths_equal(p, kGitDirectory); });
    return std::move(*this);
}

std::expected<void, PolicyError> FilesystemPolicy::validate() const {
    if (mode != FilesystemMode::Restricted) {
        // Outside Restricted mode the policy must be bare. A leftover .git entry from restricted()
        // is enough to fail.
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
    // Only the verdict is used: the normalised text is dropped and the stored path stays as
    // written.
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
    // Maps each target to its rule's index in the output. An index stays valid when push_back
    // moves the vector's storage, where a pointer would not.
    std::unordered_map<FilesystemTargetKey, std::size_t> positions;
    for (const FilesystemRule& rule : rules) {
        // emplace leaves an existing entry alone, so a repeated target yields the position of its
        // first rule. The rules A Write, B Read, A Read come out as A Read, B Read.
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

}  // namespace halvern_policy::filesystem
