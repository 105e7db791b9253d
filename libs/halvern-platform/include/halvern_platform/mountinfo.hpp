#pragma once

// The one reading of an escaped path field of /proc/PID/mountinfo, for every reader of it.
#include <string>
#include <string_view>

namespace halvern_platform {

// The kernel writes a space, a tab, a line feed and a backslash in a mountinfo path as a
// backslash and three octal digits; anything else is the path's own bytes.
std::string unescape_mountinfo_field(std::string_view field);

}  // namespace halvern_platform
