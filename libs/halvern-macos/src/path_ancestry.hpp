#pragma once

// The parent of a path, rebuilt from its components.
#include <optional>
#include <string>
#include <string_view>

#include "halvern_path/components.hpp"

namespace halvern_macos {

// The path without its last component, rebuilt from components, or nothing when the path has at
// most the root left.
inline std::optional<std::string> parent_path(std::string_view path) {
    std::vector<halvern_path::Component> parts = halvern_path::significant_components(path);
    if (parts.empty() ||
        (parts.size() == 1 && parts.front().kind == halvern_path::ComponentKind::Root)) {
        return std::nullopt;
    }
    parts.pop_back();
    return halvern_path::join_components(parts);
}

}  // namespace halvern_macos
