/*
 * Turns path text into a list of typed components and back again. Splitting is purely lexical:
 * empty pieces vanish, ".." is kept as it stands, and the file system is not consulted. Name
 * components are views into the caller's text, so a list must not outlive the string it was split
 * from. Dropping the "." marker and joining again yields one spelling for paths that differ only
 * in "." and extra separators.
 */
#include "halvern_path/components.hpp"

#include <algorithm>
#include <string>

namespace halvern_path {

std::vector<Component> split_components(std::string_view path) {
    std::vector<Component> out;
    // At most one component per separator and one more: room for all at once, since paths are
    // split by the thousand when a configuration is checked.
    out.reserve(1 + static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')));
    std::size_t pos = 0;
    if (!path.empty() && path.front() == '/') {
        out.push_back({ComponentKind::Root, {}});
        pos = 1;
    }
    bool first_piece = true;
    // The bound includes path.size(), where substr still gives an empty piece. "a/" therefore
    // reads "a", then an empty piece that is dropped, and ends with pos at 3.
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view piece = path.substr(pos, end - pos);
        if (piece == ".") {
            // Only a relative path that starts with "." keeps a marker for it.
            if (first_piece && out.empty()) {
                // "./a" keeps the marker. "/./a" does not, because Root is already in the list,
                // nor does "a/./b", whose "." is not the first piece.
                out.push_back({ComponentKind::CurrentDir, {}});
            }
        } else if (piece == "..") {
            out.push_back({ComponentKind::ParentDir, {}});
        } else if (!piece.empty()) {
            out.push_back({ComponentKind::Name, piece});
        }
        first_piece = false;
        pos = end + 1;
    }
    return out;
}

std::vector<Component> significant_components(std::string_view path) {
    std::vector<Component> out = split_components(path);
    std::erase_if(out, [](const Component& c) { return c.kind == ComponentKind::CurrentDir; });
    return out;
}

std::string join_components(const std::vector<Component>& components) {
    std::string out;
    bool need_separator = false;
    for (const Component& c : components) {
        if (need_separator) {
            out.push_back('/');
        }
        switch (c.kind) {
            case ComponentKind::Root:
                out.push_back('/');
                // Root is its own separator, so Root and "a" give "/a", not "//a". The continue
                // skips the assignment after the switch.
                need_separator = false;
                continue;
            case ComponentKind::CurrentDir:
                out.push_back('.');
                break;
            case ComponentKind::ParentDir:
                out.append("..");
                break;
            case ComponentKind::Prefix:
            case ComponentKind::Name:
                out.append(c.text);
                break;
        }
        need_separator = true;
    }
    return out;
}

}  // namespace halvern_path
