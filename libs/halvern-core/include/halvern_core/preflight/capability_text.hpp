#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "halvern_permissions/enums.hpp"
#include "halvern_policy/access.hpp"
#include "halvern_policy/local_ipc.hpp"
#include "halvern_policy/path.hpp"

// The texts by which requests name what a policy reaches; authorisation looks for the same texts
// among the approved capabilities, so both sides build them here.
namespace halvern::preflight::capability_text {

inline constexpr std::string_view unrestricted_filesystem = "filesystem://unrestricted";
inline constexpr std::string_view network_enabled = "network://enabled";
inline constexpr std::string_view unix_enabled = "unix://enabled";
inline constexpr std::string_view network_local = "network://local";

// "PathSelector { kind: WorkspaceRoot(\"src\") }" and the like.
std::string selector_debug_form(const halvern_policy::path::PathSelector& selector);
// A path as lossy UTF-8.
std::string path_text(std::string_view path);
// "unix:" + path for a socket, "pipe:" + canonical text for a named pipe.
std::string local_ipc_text(const halvern_policy::local_ipc::LocalIpcEndpoint& endpoint);
std::string unix_socket_text(std::string_view path);

// The operation a capability names for a rule's access: read, write and deny share their
// numbers in both enumerations.
inline halvern_permissions::FilesystemOperation operation_of(halvern_policy::AccessMode access) {
    return static_cast<halvern_permissions::FilesystemOperation::Value>(
        static_cast<std::uint8_t>(access));
}

}  // namespace halvern::preflight::capability_text
