/*
 * Checks workspace roots and compares the requested list with the ceiling's. Each list that is
 * present is validated and stripped of duplicates first, and only then is each requested root
 * tested for lying within some ceiling root. An absent list stays distinct from an empty one
 * throughout.
 */
#include "halvern_policy_compose/roots.hpp"

#include <algorithm>
#include <unordered_set>

#include "halvern_path/lexical.hpp"
#include "halvern_path/native_key.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_policy_compose {

namespace model {

// Reports the first rule broken, so "../x" is refused for parent traversal and not for being
// relative. The empty test has to come before path.front(), which is undefined on an empty view.
std::expected<void, CompositionError> validate_root(std::string_view path) {
    const auto refuse = [&](const char* reason) {
        return std::unexpected(CompositionError::invalid_workspace_root(std::string(path), reason));
    };
    if (path.empty()) {
        return refuse("root must not be empty");
    }
    // NUL is one byte in any encoding, so the bytes decide as the decoded text would.
    if (path.find('\0') != std::string_view::npos) {
        return refuse("root must not contain NUL");
    }
    if (halvern_path::contains_parent_traversal(path)) {
        return refuse("parent traversal is not allowed");
    }
    if (path.front() != '/') {
        return refuse("root must be absolute at composition time");
    }
    return {};
}

// Keeps order and the first spelling of each root: "/w/", "/w", "/x" becomes "/w/", "/x". One
// invalid root fails the whole list.
std::expected<WorkspaceRoots, CompositionError> normalize_roots(const WorkspaceRoots& paths) {
    WorkspaceRoots kept;
    std::unordered_set<halvern_path::NativePathKey> seen;
    for (const std::string& path : paths) {
        HALVERN_TRY(validate_root(path));
        // insert() reports false in second when an equal key is already there, which is what marks
        // a duplicate.
        if (seen.insert(halvern_path::NativePathKey(path)).second) {
            kept.push_back(path);
        }
    }
    return kept;
}

}  // namespace model

namespace compose {

namespace {

std::expected<std::optional<model::WorkspaceRoots>, CompositionError> normalize_if_present(
    const std::optional<model::WorkspaceRoots>& roots) {
    if (!roots) {
        return std::nullopt;
    }
    return model::normalize_roots(*roots);
}

}  // namespace

std::expected<std::pair<std::optional<model::WorkspaceRoots>, std::optional<model::WorkspaceRoots>>,
              CompositionError>
compose_workspace_roots(const std::optional<model::WorkspaceRoots>& requested,
                        const std::optional<model::WorkspaceRoots>& ceiling) {
    std::optional<model::WorkspaceRoots> requested_roots =
        HALVERN_TRY(normalize_if_present(requested));
    std::optional<model::WorkspaceRoots> ceiling_roots = HALVERN_TRY(normalize_if_present(ceiling));
    // With either list absent there is nothing to compare. An empty requested list passes, whereas
    // an empty ceiling list refuses the first requested root.
    if (requested_roots && ceiling_roots) {
        for (const std::string& root : *requested_roots) {
            // One containing root is enough: "/w/a" is granted by "/w" whatever else the ceiling
            // lists.
            const bool granted = std::any_of(
                ceiling_roots->begin(), ceiling_roots->end(),
                [&](const std::string& bound) { return halvern_path::is_within(root, bound); });
            if (!granted) {
                return std::unexpected(CompositionError::workspace_root_not_granted(root));
            }
        }
    }
    return std::pair{std::move(requested_roots), std::move(ceiling_roots)};
}

}  // namespace compose

}  // namespace halvern_policy_compose
