#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "halvern_policy/access.hpp"
#include "halvern_policy/context.hpp"
#include "halvern_policy/error.hpp"
#include "halvern_policy/path.hpp"

namespace halvern_policy::filesystem {

using path::PathPattern;
using path::PathSelector;

// The codes are fixed: backends and stored plans read them.
enum class FilesystemMode : std::uint8_t { Restricted = 0, Unrestricted = 1, External = 2 };

// What a backend does when a rule's path does not exist; this module only stores and merges it.
enum class MissingPathBehavior : std::uint8_t { Error = 0, Skip = 1 };

// The answer for one path. Codes 0 to 2 equal the AccessMode codes.
enum class AccessDecision : std::uint8_t { Read = 0, Write = 1, Deny = 2, External = 3 };

// What a rule covers: a symbolic scope of paths, or a deny glob.
class FilesystemTarget {
  public:
    FilesystemTarget(PathSelector selector) : value_(std::move(selector)) {}
    FilesystemTarget(PathPattern glob) : value_(std::move(glob)) {}

    bool is_glob() const { return std::holds_alternative<PathPattern>(value_); }
    // Valid only for the matching kind.
    const PathSelector& selector() const { return std::get<PathSelector>(value_); }
    const PathPattern& glob() const { return std::get<PathPattern>(value_); }

  private:
    std::variant<PathSelector, PathPattern> value_;
};

// The identity of a rule target when rules are merged: a selector by kind and path components,
// a glob by its semantic key. A selector key never equals a glob key.
class FilesystemTargetKey {
  public:
    explicit FilesystemTargetKey(const FilesystemTarget& target);

    bool operator==(const FilesystemTargetKey&) const = default;

    friend std::size_t hash_value(const FilesystemTargetKey& key);

  private:
    std::variant<PathSelector, path::PatternSemanticKey> value_;
};

std::size_t hash_value(const FilesystemTargetKey& key);

// One rule. The builders keep two invariants that validate() checks again, since the fields are
// open to their owner: a glob rule denies, and only a Write rule has read-only subpaths.
struct FilesystemRule {
    std::vector<PathSelector> read_only_subpaths;
    FilesystemTarget target;
    MissingPathBehavior missing_path = MissingPathBehavior::Error;
    AccessMode access = AccessMode::Deny;

    static std::expected<FilesystemRule, PolicyError> from_target(FilesystemTarget target,
                                                                  AccessMode access);

    // Keeps `subpath` read-only inside this writable rule. When rule and subpath are both
    // absolute, or both workspace-relative, the subpath must lie within the rule's path.
    std::expected<FilesystemRule, PolicyError> with_read_only_subpath(PathSelector subpath) &&;
};

// The normalised relative path of names (./.git/ gives .git) that must never become writable,
// or InvalidProtectedPath.
std::expected<std::string, PolicyError> validate_protected_relative_path(std::string_view path);

// What one sandboxed command may read and write. Make restricted policies with restricted(); an
// Unrestricted or External policy carries no rules, no protected paths and depth 0.
struct FilesystemPolicy {
    std::vector<FilesystemRule> rules;
    // Component runs that are never writable.
    std::vector<std::string> protected_relative_paths;
    // How deep a backend may scan directories to apply deny globs; 0 means no limit.
    std::uint64_t glob_scan_max_depth = 0;
    FilesystemMode mode = FilesystemMode::Restricted;

    // A Restricted policy with these rules, protecting .git, depth 0.
    static FilesystemPolicy restricted(std::vector<FilesystemRule> rules = {});

    std::expected<FilesystemPolicy, PolicyError> with_rule(FilesystemRule rule) &&;
    std::expected<FilesystemPolicy, PolicyError> with_glob_scan_max_depth(std::uint64_t depth) &&;
    // Adds a protected path unless an equal one is present.
    std::expected<FilesystemPolicy, PolicyError> with_additional_protected_relative_path(
        std::string_view path) &&;
    // Lets the command write .git directories: removes every protected path equal to .git.
    FilesystemPolicy dangerously_allow_git_write() &&;

    std::expected<void, PolicyError> validate() const;

    // A validated copy whose rules with the same target are merged into the first of them, the
    // stricter access winning (Deny over Read over Write).
    std::expected<FilesystemPolicy, PolicyError> normalized() const;

    // The decision for an absolute path: a matching Deny rule wins outright; otherwise the most
    // specific matching rule decides, and a protected run of components keeps a path read-only.
    std::expected<AccessDecision, PolicyError> access_for_path(
        std::string_view path, const PathResolutionContext& context) const;
};

}  // namespace halvern_policy::filesystem

template <>
struct std::hash<halvern_policy::filesystem::FilesystemTargetKey> {
    std::size_t operator()(const halvern_policy::filesystem::FilesystemTargetKey& key) const {
        return hash_value(key);
    }
};
