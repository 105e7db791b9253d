/*
 * Creates a listening TCP socket inside a fresh network namespace without moving the calling
 * process into it. A short-lived thread enters the namespace, raises loopback and opens the
 * listener; the socket stays tied to that namespace after the thread ends and keeps it alive. A
 * descriptor for the namespace can later be had from the socket.
 */
#include "halvern_platform/private_network.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "halvern_sys/try.hpp"

namespace halvern_platform {

namespace {

using halvern_sys::IoError;
using halvern_sys::UniqueFd;

// A new namespace starts with its loopback interface down.
std::expected<void, IoError> raise_loopback() {
    const UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!control) {
        return std::unexpected(IoError::last_os_error());
    }
    // Zero-filled, so copying at most IFNAMSIZ - 1 bytes leaves the name terminated.
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    // The flags were read first so that setting IFF_UP keeps the others.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(control.get(), SIOCSIFFLAGS, &request) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    return {};
}

}  // namespace

// Binds in the network namespace of the calling thread. Port 0 lets the kernel choose a free port,
// so a caller has to ask the socket for it.
std::expected<UniqueFd, IoError> listen_on_loopback() {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) {
        return std::unexpected(IoError::last_os_error());
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    return listener;
}

namespace {

// Runs on a thread of its own, which ends right after: the namespace it enters is never the
// namespace of any thread that goes on running.
std::expected<UniqueFd, IoError> listen_in_new_namespace() {
    // Moves only the calling thread. It must come before any socket is made, because a socket
    // belongs to the namespace it was created in.
    if (::unshare(CLONE_NEWNET) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    HALVERN_TRY(raise_loopback());
    return listen_on_loopback();
}

}  // namespace

std::expected<UniqueFd, IoError> listen_in_private_network() {
    // Empty until the thread fills it; join() orders that write before the read below.
    std::optional<std::expected<UniqueFd, IoError>> result;
    try {
        std::thread maker([&result] { result.emplace(listen_in_new_namespace()); });
        maker.join();
    } catch (const std::system_error& failure) {
        return std::unexpected(IoError::from_os(failure.code().value()));
    }
    return std::move(*result);
}

std::expected<UniqueFd, IoError> socket_network_namespace(int socket) {
    // The kernel opens the namespace descriptor close-on-exec.
    UniqueFd namespace_fd(::ioctl(socket, SIOCGSKNS));
    if (!namespace_fd) {
        return std::unexpected(IoError::last_os_error());
    }
    return namespace_fd;
}

}  // namespace halvern_platform
