// The escaped path fields of /proc/PID/mountinfo.
#include "halvern_platform/mountinfo.hpp"

namespace halvern_platform {

std::string unescape_mountinfo_field(std::string_view field) {
    // Only a byte's worth: "\400" and above are no escape the kernel writes, so stay as they are.
    const auto octal = [](char c, char highest) { return c >= '0' && c <= highest; };
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1], '3') &&
            octal(field[i + 2], '7') && octal(field[i + 3], '7')) {
            out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                            (field[i + 3] - '0')));
            i += 3;
            continue;
        }
        out.push_back(field[i]);
    }
    return out;
}

}  // namespace halvern_platform
