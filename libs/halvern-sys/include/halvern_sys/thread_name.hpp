#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvern_sys {

// The kernel keeps this many bytes of a thread's name.
inline constexpr std::size_t kernel_thread_name_bytes = 15;

// The name the kernel shows for a thread called `name`: the name itself when it fits, else its
// last 15 bytes. Our thread names share their beginning ("halvern-macos-...") and differ at the
// end, so the tail keeps them apart where the head would not: "network-gateway",
// "ateway-recovery", "lition-recovery".
std::string kernel_thread_name(std::string_view name);

// Gives the calling thread the kernel name of `name`. A thread that cannot be named runs on
// unnamed: a name is never worth failing a start for.
void name_current_thread(std::string_view name);

}  // namespace halvern_sys
