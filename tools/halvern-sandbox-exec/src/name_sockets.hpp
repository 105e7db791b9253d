#pragma once

// Connects, and sends with an address, carried out on the command's behalf.
#include <cstddef>

#include "name_operations.hpp"

namespace halvern_sandbox_exec {

// The most of a send's bytes the supervisor takes from the command at once: a longer stream
// send is a short one, a longer datagram fails with EMSGSIZE (past any socket's usual buffer).
inline constexpr std::size_t kLargestSend = 1024 * 1024;

// connect, or sendto with an address (`call.kind`), on the command's socket. A pathname Unix
// address is looked up path-only as the kernel would look it up for the command, and the file
// found is reached through its own descriptor once judged: a socket file only by the name it
// has then, which `sockets` must allow, also with whether only root could reach it (else
// EACCES). Any other address, or a socket of another family, is the kernel's to answer as
// given. A call that may wait (a blocking socket's) is handed out of the supervisor's thread
// (`wait_with`), so that its wait holds no other call.
NameOutcome reach_socket(const NameCall& call, const NameRules& rules, const SocketReach& sockets,
                         CommandView& view);

}  // namespace halvern_sandbox_exec
