#pragma once

#include <expected>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "halvern_path/native_key.hpp"
#include "halvern_policy/error.hpp"

namespace halvern_policy::context {

// The path as given when it is non-empty, free of NUL bytes, absolute and without a ".."
// component (checked in that order); it is not normalised.
std::expected<std::string, PolicyError> validated_absolute(std::string path);

class PathResolutionContext;

// Validated absolute paths in insertion order, with no two of the same NativePathKey: of several
// spellings of one path the first one added is kept.
class PathList {
  public:
    const std::vector<std::string>& paths() const { return paths_; }
    bool contains(const halvern_path::NativePathKey& key) const { return keys_.contains(key); }

    bool operator==(const PathList& other) const { return paths_ == other.paths_; }

  private:
    friend class PathResolutionContext;

    // Appends the path unless its key is present; returns whether it was appended.
    bool insert(std::string path);

    std::vector<std::string> paths_;
    std::unordered_set<halvern_path::NativePathKey> keys_;
};

// The concrete runtime paths that symbolic path scopes resolve against. A plain value: copied
// where a narrowed copy is needed, never shared mutably.
class PathResolutionContext {
  public:
    PathResolutionContext() = default;

    // Each builder validates the path (validated_absolute) and appends it to its list; a path
    // whose key is already in that list is skipped silently.
    std::expected<PathResolutionContext, PolicyError> with_root(std::string path) &&;
    std::expected<PathResolutionContext, PolicyError> with_workspace_root(std::string path) &&;
    std::expected<PathResolutionContext, PolicyError> with_minimal_path(std::string path) &&;
    std::expected<PathResolutionContext, PolicyError> with_executable_root(std::string path) &&;

    const PathList& roots() const { return roots_; }
    const PathList& workspace_roots() const { return workspace_roots_; }
    const PathList& minimal_paths() const { return minimal_paths_; }
    // Where the command may map executables from; no selector resolves to these.
    const PathList& executable_roots() const { return executable_roots_; }

    // Assigned directly by their owner, each with the result of validated_absolute.
    std::optional<std::string> tmpdir;
    std::optional<std::string> slash_tmp;
    std::optional<std::string> current_directory;

    bool operator==(const PathResolutionContext&) const = default;

  private:
    std::expected<PathResolutionContext, PolicyError> with_path(
        PathList PathResolutionContext::*list, std::string path) &&;

    PathList roots_;
    PathList workspace_roots_;
    PathList minimal_paths_;
    PathList executable_roots_;
};

}  // namespace halvern_policy::context

namespace halvern_policy {
using context::PathResolutionContext;
using context::validated_absolute;
}  // namespace halvern_policy
