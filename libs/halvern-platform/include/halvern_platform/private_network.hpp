#pragma once

#include <expected>

#include "halvern_sys/io_error.hpp"
#include "halvern_sys/unique_fd.hpp"

namespace halvern_platform {

// A listening TCP socket on 127.0.0.1, with a port of the system's choice, in the calling
// thread's network namespace; close-on-exec and non-blocking.
std::expected<halvern_sys::UniqueFd, halvern_sys::IoError> listen_on_loopback();

// A listening TCP socket on 127.0.0.1, with a port of the system's choice, inside a network
// namespace made for it alone whose one interface is the loopback interface, up. Only a process
// that enters that namespace can connect to it; whoever accepts on the socket may sit in any
// namespace. The namespace lives as long as the socket or a duplicate of it is open. The socket
// is close-on-exec and non-blocking. The calling thread never leaves its own namespace: a
// short-lived thread makes the namespace and the socket. Fails with the OS error, for instance
// without the privilege to make a namespace; it never falls back to the caller's namespace.
std::expected<halvern_sys::UniqueFd, halvern_sys::IoError> listen_in_private_network();

// The network namespace that `socket` belongs to, as a close-on-exec descriptor that setns
// accepts.
std::expected<halvern_sys::UniqueFd, halvern_sys::IoError> socket_network_namespace(int socket);

}  // namespace halvern_platform
