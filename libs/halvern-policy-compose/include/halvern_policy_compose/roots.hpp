#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvern_policy_compose/error.hpp"

namespace halvern_policy_compose::model {

using WorkspaceRoots = std::vector<std::string>;

// Empty, NUL, a ".." component, then not absolute: so "../a" reports the traversal.
std::expected<void, CompositionError> validate_root(std::string_view path);

// Validates every root in order (the first failure ends the call) and drops later spellings of
// a root already kept, so /w, /w/ and /w/. are one root under its first spelling.
std::expected<WorkspaceRoots, CompositionError> normalize_roots(const WorkspaceRoots& paths);

}  // namespace halvern_policy_compose::model

namespace halvern_policy_compose::compose {

// The requested and the ceiling roots, each normalised when present. When both are present,
// every requested root must lie within some ceiling root; an absent list on either side skips
// that check, and a present but empty ceiling list grants nothing.
std::expected<std::pair<std::optional<model::WorkspaceRoots>, std::optional<model::WorkspaceRoots>>,
              CompositionError>
compose_workspace_roots(const std::optional<model::WorkspaceRoots>& requested,
                        const std::optional<model::WorkspaceRoots>& ceiling);

}  // namespace halvern_policy_compose::compose
