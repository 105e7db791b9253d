/*
 * Fills a path resolution context one checked path at a time. Each public step names its list by
 * member pointer and hands over to with_path, which validates the path and then inserts it. The
 * steps consume the context and return it or an error, so they chain.
 */
#include "halvern_policy/context.hpp"

#include "halvern_path/lexical.hpp"
#include "halvern_policy/path.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_policy::context {

// The checks are lexical and the path comes back as given, not normalised. The empty test must
// come first, since front() needs at least one character.
std::expected<std::string, PolicyError> validated_absolute(std::string path) {
    if (path.empty()) {
        return std::unexpected(PolicyError::empty_path());
    }
    if (path::contains_nul(path)) {
        return std::unexpected(PolicyError::path_contains_nul(std::move(path)));
    }
    if (path.front() != '/') {
        return std::unexpected(PolicyError::expected_absolute(std::move(path)));
    }
    if (halvern_path::contains_parent_traversal(path)) {
        return std::unexpected(PolicyError::parent_traversal(std::move(path)));
    }
    return path;
}

bool PathList::insert(std::string path) {
    // The key is built before the path is moved. On a duplicate key the first spelling and its
    // position stay.
    if (!keys_.insert(halvern_path::NativePathKey(path)).second) {
        return false;
    }
    paths_.push_back(std::move(path));
    return true;
}

// A duplicate is no error: the result of insert is ignored and the context returns unchanged.
std::expected<PathResolutionContext, PolicyError> PathResolutionContext::with_path(
    PathList PathResolutionContext::*list, std::string path) && {
    (this->*list).insert(HALVERN_TRY(validated_absolute(std::move(path))));
    return std::move(*this);
}

std::expected<PathResolutionContext, PolicyError> PathResolutionContext::with_root(
    std::string path) && {
    return std::move(*this).with_path(&PathResolutionContext::roots_, std::move(path));
}

std::expected<PathResolutionContext, PolicyError> PathResolutionContext::with_workspace_root(
    std::string path) && {
    return std::move(*this).with_path(&PathResolutionContext::workspace_roots_, std::move(path));
}

std::expected<PathResolutionContext, PolicyError> PathResolutionContext::with_minimal_path(
    std::string path) && {
    return std::move(*this).with_path(&PathResolutionContext::minimal_paths_, std::move(path));
}

std::expected<PathResolutionContext, PolicyError> PathResolutionContext::with_executable_root(
    std::string path) && {
    return std::move(*this).with_path(&PathResolutionContext::executable_roots_, std::move(path));
}

}  // namespace halvern_policy::context
