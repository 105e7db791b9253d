/*
 * Joins path texts and finds a path's parent, in each case without touching the file system. One
 * way to the parent cuts the text and keeps its inner spelling; the other goes through components
 * and returns a rebuilt path.
 */
#include "halvern_path/join.hpp"

#include <vector>

#include "halvern_path/components.hpp"

namespace halvern_path {

std::string join(std::string_view directory, std::string_view name) {
    std::string joined;
    joined.reserve(directory.size() + 1 + name.size());
    joined.append(directory);
    // An empty directory adds no separator; otherwise a relative name would become absolute.
    if (!joined.empty() && !joined.ends_with('/')) {
        joined.push_back('/');
    }
    joined.append(name);
    return joined;
}

std::string join_keeping_absolute(std::string_view base, std::string_view name) {
    if (name.starts_with('/')) {
        return std::string(name);
    }
    return join(base, name);
}

std::optional<std::string> parent_directory(std::string_view path) {
    // Trailing separators belong to the last component.
    while (path.size() > 1 && path.ends_with('/')) {
        path.remove_suffix(1);
    }
    if (path.empty() || path == "/") {
        return std::nullopt;
    }
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return std::string();
    }
    std::string_view parent = path.substr(0, slash);
    // Cutting "/a//b" at its last "/" leaves "/a/", which is trimmed here to "/a".
    while (parent.size() > 1 && parent.ends_with('/')) {
        parent.remove_suffix(1);
    }
    // The only separator was the leading one, as in "/a", so the parent is the root.
    if (parent.empty()) {
        return std::string("/");
    }
    return std::string(parent);
}

std::optional<std::string> parent_by_components(std::string_view path) {
    std::vector<Component> parts = significant_components(path);
    if (parts.empty() || (parts.size() == 1 && parts.front().kind == ComponentKind::Root)) {
        return std::nullopt;
    }
    // The last component goes whatever its kind: "/a/.." gives "/a", since ".." is not resolved.
    parts.pop_back();
    return join_components(parts);
}

}  // namespace halvern_path
