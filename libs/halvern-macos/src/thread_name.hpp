#pragma once

// The kernel's names of this library's threads. The kernel keeps at most 15 bytes of a name,
// and every name here starts with the same "halvern-macos-", so the kernel is given the
// distinctive tail ("network-gateway", "ateway-recovery", "lition-recovery"), which keeps the
// threads told apart in /proc and in a debugger.
#include <cstddef>
#include <string>
#include <string_view>

namespace halvern_macos::thread_name {

inline constexpr std::size_t kernel_name_limit = 15;

// The last 15 bytes of `name`, or all of it when it is shorter.
std::string kernel_name(std::string_view name);

// Gives the calling thread the kernel name of `name`. A name is never worth failing a start for,
// so a name the kernel refuses is left unset.
void name_current_thread(std::string_view name);

}  // namespace halvern_macos::thread_name
