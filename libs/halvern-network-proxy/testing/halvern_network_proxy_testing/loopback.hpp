#pragma once

// Loopback sockets for tests that play the far end of a connection with plain blocking calls:
// destinations with known behaviour, a test-owned connected socket, and a connect to a port.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "halvern_network_proxy/socket_address.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys/unique_fd.hpp"

namespace halvern_test {

inline sockaddr_in loopback_address(std::uint16_t port, std::uint8_t last_octet = 1) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7f000000U | last_octet);
    address.sin_port = htons(port);
    return address;
}

// Loopback destinations with known behaviour: one that accepts, one that refuses (bound but not
// listening) and one that never answers (a backlog-0 listener whose one slot is taken).
class LoopbackSocket {
  public:
    enum class Behaviour { Accepts, Refuses, Silent };

    explicit LoopbackSocket(Behaviour behaviour, std::uint8_t last_octet = 1)
        : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), last_octet_(last_octet) {
        sockaddr_in address = loopback_address(0, last_octet);
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (behaviour == Behaviour::Accepts) {
            ::listen(fd_.get(), 16);
        } else if (behaviour == Behaviour::Silent) {
            ::listen(fd_.get(), 0);
            filler_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            ::connect(filler_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }

    int fd() const { return fd_.get(); }
    std::uint16_t port() const { return port_; }
    std::string host() const { return "127.0.0." + std::to_string(last_octet_); }
    halvern_network_proxy::SocketAddress address() const {
        return halvern_network_proxy::socket_v4({127, 0, 0, last_octet_}, port_);
    }

  private:
    halvern_sys::UniqueFd fd_;
    halvern_sys::UniqueFd filler_;
    std::uint16_t port_ = 0;
    std::uint8_t last_octet_ = 1;
};

// A blocking descriptor owned by the test. A receive waits `receive_limit_seconds` at most, so
// a fault fails the test rather than hanging it. An interrupted call is made again: a thread
// that has torn down an io_uring ring (a test's gateway context) finds its next blocking receive
// interrupted by the ring's pending task work, which is no end of the stream.
class PeerSocket {
  public:
    explicit PeerSocket(int fd = -1, long receive_limit_seconds = 5) : fd_(fd) {
        if (fd_) {
            timeval timeout{receive_limit_seconds, 0};
            ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        }
    }

    void close() { fd_.reset(); }
    int fd() const { return fd_.get(); }
    void send(const std::string& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t count = halvern_sys::retry_on_interrupt([&] {
                return ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            });
            if (count <= 0) {
                return;
            }
            done += static_cast<std::size_t>(count);
        }
    }
    void shutdown_send() const { ::shutdown(fd_.get(), SHUT_WR); }
    // Exactly `size` bytes, or fewer when the stream ends or times out.
    std::string receive(std::size_t size) const {
        std::string result(size, '\0');
        std::size_t done = 0;
        while (done < size) {
            const ssize_t count = halvern_sys::retry_on_interrupt(
                [&] { return ::recv(fd_.get(), result.data() + done, size - done, 0); });
            if (count <= 0) {
                break;
            }
            done += static_cast<std::size_t>(count);
        }
        result.resize(done);
        return result;
    }
    // Everything up to the end of the stream.
    std::string receive_all() const {
        std::string result;
        char buffer[4096];
        for (;;) {
            const ssize_t count = halvern_sys::retry_on_interrupt(
                [&] { return ::recv(fd_.get(), buffer, sizeof buffer, 0); });
            if (count <= 0) {
                return result;
            }
            result.append(buffer, static_cast<std::size_t>(count));
        }
    }

    // What arrives up to and including `terminator` (less when the stream ends or times out
    // first), read byte by byte so nothing behind it is consumed.
    std::string receive_until(const std::string& terminator) const {
        std::string got;
        char c;
        while (!got.ends_with(terminator) &&
               halvern_sys::retry_on_interrupt([&] { return ::recv(fd_.get(), &c, 1, 0); }) == 1) {
            got += c;
        }
        return got;
    }

  private:
    halvern_sys::UniqueFd fd_;
};

// A test's client connected to 127.0.0.1:`port`; throws when the connect fails.
inline PeerSocket connect_loopback(std::uint16_t port, long receive_limit_seconds = 5) {
    PeerSocket peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), receive_limit_seconds);
    const sockaddr_in address = loopback_address(port);
    if (::connect(peer.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + " failed");
    }
    return peer;
}

// 0 when 127.0.0.1:`port` accepts a connection from the calling thread's network namespace,
// else the error number of the connect: what tells a private listener from one the host reaches.
inline int connect_result(std::uint16_t port) {
    const halvern_sys::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!client) {
        return errno;
    }
    const sockaddr_in address = loopback_address(port);
    return ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
               ? 0
               : errno;
}

}  // namespace halvern_test
