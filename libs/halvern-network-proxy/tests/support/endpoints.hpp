/*
 * Opens an IPv4 TCP socket on a loopback address, with a port chosen by the kernel, and puts it in
 * its requested state within the constructor. That state lasts until the destructor closes the
 * descriptors, so the object must outlive the connections a test makes to it.
 */
#pragma once

// Loopback destinations with known behaviour: one that accepts, one that refuses (bound but not
// listening) and one that never answers (a backlog-0 listener whose one slot is taken).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "halvern_network_proxy/socket_address.hpp"

namespace halvern_test {

class LoopbackSocket {
  public:
    enum class Behaviour { Accepts, Refuses, Silent };

    explicit LoopbackSocket(Behaviour behaviour, std::uint8_t last_octet = 1) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(0x7f000000U | last_octet);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        last_octet_ = last_octet;
        // Refuses takes neither branch: staying bound keeps the port from going to another socket.
        // With Accepts the kernel completes connections into the backlog, even before a test
        // accepts on fd().
        if (behaviour == Behaviour::Accepts) {
            ::listen(fd_, 16);
        } else if (behaviour == Behaviour::Silent) {
            ::listen(fd_, 0);
            // Nothing here accepts this connection, so it keeps its place in the queue while
            // filler_ stays open.
            filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    ~LoopbackSocket() {
        if (filler_ >= 0) {
            ::close(filler_);
        }
        ::close(fd_);
    }
    // A copy would close the same descriptors a second time.
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }
    std::string host() const { return "127.0.0." + std::to_string(last_octet_); }
    halvern_network_proxy::SocketAddress address() const {
        return halvern_network_proxy::socket_v4({127, 0, 0, last_octet_}, port_);
    }

  private:
    int fd_ = -1;
    int filler_ = -1;
    std::uint16_t port_ = 0;
    std::uint8_t last_octet_ = 1;
};

}  // namespace halvern_test
