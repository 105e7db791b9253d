#pragma once

// One descriptor passed over a Unix socket beside one byte.
#include "halvern_sys/unique_fd.hpp"

namespace halvern_sandbox_exec {

// Sends `fd` over `socket`; false when it could not go.
bool send_descriptor(int socket, int fd);

// The descriptor that came over `socket`, or an empty one when the other end closed first or
// sent something else.
halvern_sys::UniqueFd receive_descriptor(int socket);

}  // namespace halvern_sandbox_exec
