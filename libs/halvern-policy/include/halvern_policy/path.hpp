#pragma once

#include <string_view>

namespace halvern_policy::path {

// True when the path's bytes hold a NUL: such a path can never reach the operating system intact.
bool contains_nul(std::string_view path);

}  // namespace halvern_policy::path
