#pragma once

#include <cstdint>
#include <string_view>

namespace halvern_policy::access {

// The access a filesystem rule grants or forbids. The codes are fixed: decisions reuse them.
enum class AccessMode : std::uint8_t { Read = 0, Write = 1, Deny = 2 };

// "Read", "Write" or "Deny": the bare variant name that messages show.
std::string_view access_mode_name(AccessMode mode);

}  // namespace halvern_policy::access

namespace halvern_policy {
using access::AccessMode;
}
