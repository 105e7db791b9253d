#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvern_path {

// The kinds of one path component, in the order that path keys sort them.
enum class ComponentKind { Prefix, Root, CurrentDir, ParentDir, Name };

// One component of a host path; `text` views the caller's bytes and is meaningful only for
// Prefix and Name.
struct Component {
    ComponentKind kind;
    std::string_view text;

    bool operator==(const Component&) const = default;
};

// Splits a host path into components: a leading "/" gives Root; runs of "/" count as one
// separator and empty pieces give nothing; "." gives nothing except as the first piece of a
// relative path (one CurrentDir); ".." gives ParentDir; anything else is a Name. The host has no
// prefixes, so no Prefix component is ever produced here.
std::vector<Component> split_components(std::string_view path);

// The same components without any CurrentDir: what every comparison of this library walks.
std::vector<Component> significant_components(std::string_view path);

// Rebuilds a path: Root is written as "/", the other components are joined with "/".
std::string join_components(const std::vector<Component>& components);

}  // namespace halvern_path
