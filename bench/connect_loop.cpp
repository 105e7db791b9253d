/*
 * Times stream connects to a listener in the same thread, over a Unix socket or TCP loopback. Each
 * round creates a client, times its connect alone, accepts it and closes both ends, so at most one
 * connection is pending at a time. The sum of the timed spans divided by the number of connects is
 * the result, so `connects` must be positive.
 */
#include "connect_loop.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace halvern_bench {

namespace {

// Takes its reason from errno, so it must directly follow the failed call.
std::string failed(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::expected<double, std::string> connect_us(const std::string& socket_path, bool blocking,
                                              int connects) {
    const bool unix_socket = !socket_path.empty();
    const int family = unix_socket ? AF_UNIX : AF_INET;
    sockaddr_storage address{};
    socklen_t length = 0;
    if (unix_socket) {
        auto* un = reinterpret_cast<sockaddr_un*>(&address);
        un->sun_family = AF_UNIX;
        // Equality is refused too, because the terminating zero needs a byte: with a 108-byte
        // `sun_path`, the longest path is 107 characters.
        if (socket_path.size() >= sizeof un->sun_path) {
            return std::unexpected("the socket's path is too long");
        }
        std::memcpy(un->sun_path, socket_path.c_str(), socket_path.size() + 1);
        length = sizeof(sockaddr_un);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        // The port stays zero from the initialisation, which lets the kernel pick a free one at
        // bind.
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    }
    const int listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // getsockname writes the bound address back, including the port chosen for TCP, and the
    // connects below use it.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 128) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::unexpected(failed("listening"));
    }
    // Only the clients may be non-blocking; the listener stays blocking, so that accept can wait.
    const int type = SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK);
    std::chrono::steady_clock::duration spent{};
    for (int i = 0; i < connects; ++i) {
        const int client = ::socket(family, type, 0);
        if (client < 0) {
            return std::unexpected(failed("socket"));
        }
        // The clock starts after the socket is made, which keeps its creation out of the figure.
        const auto start = std::chrono::steady_clock::now();
        const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), length);
        spent += std::chrono::steady_clock::now() - start;
        // A non-blocking TCP connect may still be shaking hands; the accept waits for it.
        if (connected != 0 && !(errno == EINPROGRESS && !blocking)) {
            return std::unexpected(failed("connect"));
        }
        const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) {
            return std::unexpected(failed("accept"));
        }
        // Closed with a reset: thousands of loopback connects would otherwise leave as many
        // ports waiting out TIME_WAIT, and the next launch could run short of them.
        const linger reset{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(client);
        ::close(accepted);
    }
    ::close(listener);
    // Closing the listener leaves the socket's name on disk, and a later bind to the same path
    // would fail with EADDRINUSE.
    if (unix_socket) {
        ::unlink(socket_path.c_str());
    }
    // 20 milliseconds spent over 1000 connects give 20 microseconds each.
    return std::chrono::duration<double, std::micro>(spent).count() / connects;
}

}  // namespace halvern_bench
