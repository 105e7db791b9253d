#pragma once

// Test support: a client connection to a port on 127.0.0.1 from the calling thread's network
// namespace, which is what tells a private listener from one the host can reach.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "halvern_sys/unique_fd.hpp"

namespace halvern_platform_testing {

inline sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// 0 when 127.0.0.1:port accepted the connection, else the error number of the connect.
inline int connect_loopback(std::uint16_t port) {
    const halvern_sys::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client) {
        return errno;
    }
    const sockaddr_in address = loopback_address(port);
    return ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) ==
                   0
               ? 0
               : errno;
}

}  // namespace halvern_platform_testing
