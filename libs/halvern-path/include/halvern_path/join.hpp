#pragma once

// A name joined onto a directory, and a path's parent, written as text.
#include <optional>
#include <string>
#include <string_view>

namespace halvern_path {

// `name` below `directory` with one separator between them, none added after a trailing one;
// an empty directory gives `name` alone.
std::string join(std::string_view directory, std::string_view name);

// As `join`, except that an absolute `name` stands as it is: a name that may already be a full
// path, such as a configured file name.
std::string join_keeping_absolute(std::string_view base, std::string_view name);

// The directory part of a path as written: trailing separators are trimmed from the path and from
// its directory part, a path without a separator has the empty directory part, and "" and "/"
// have none. Nothing else is rewritten ("a/./b" has the directory part "a/.").
std::optional<std::string> parent_directory(std::string_view path);

// The path without its last significant component, rebuilt from its components (so "." and
// repeated separators are gone), or nothing when at most the root is left.
std::optional<std::string> parent_by_components(std::string_view path);

}  // namespace halvern_path
