#pragma once

#include <string>
#include <string_view>

namespace halvern_network_proxy::detail {

// ASCII capitals to small letters, every other byte kept: how host names and header field
// names compare on the wire.
inline std::string ascii_lower(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return result;
}

}  // namespace halvern_network_proxy::detail
