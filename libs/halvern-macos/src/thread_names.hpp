#pragma once

// The names of the threads this backend starts. The kernel sees each through
// halvern_sys::kernel_thread_name, which keeps these apart.

namespace halvern_macos {

inline constexpr const char* gateway_thread_name = "halvern-macos-network-gateway";
inline constexpr const char* gateway_recovery_thread_name =
    "halvern-macos-network-gateway-recovery";
inline constexpr const char* coalition_recovery_thread_name = "halvern-macos-coalition-recovery";

}  // namespace halvern_macos
