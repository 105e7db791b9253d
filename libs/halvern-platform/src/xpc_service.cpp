/*
 * Sets up both ends of a service on Unix stream sockets with abstract names, and runs the server's
 * side of each connection. A name built from user id and label becomes an address, which
 * listen_on_service binds and connect_to_service reaches. accept_from takes a client off the
 * listener together with its credentials; the resulting ServiceConnection reads messages through
 * its own reader_ and replies under the id its caller passes in.
 */
#include "halvern_platform/xpc_service.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "halvern_sys/io.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_platform::xpc {

namespace {

// An abstract address: a NUL byte, then the name; its length counts only the bytes used.
std::expected<std::pair<sockaddr_un, socklen_t>, halvern_sys::IoError> abstract_address(
    std::string_view name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path has 108 bytes on Linux and the leading NUL takes one, so a name may be 1 to 107
    // bytes long.
    if (name.empty() || name.size() + 1 > sizeof address.sun_path) {
        return std::unexpected(
            halvern_sys::IoError::from_kind(halvern_sys::IoErrorKind::InvalidInput));
    }
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // For the name "ab" the length is 2 + 1 + 2 = 5 on Linux. Abstract names aren't
    // NUL-terminated, so passing the full structure size would make the trailing zeros part of the
    // name.
    return std::pair{address,
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())};
}

std::expected<halvern_sys::UniqueFd, halvern_sys::IoError> stream_socket(int extra_flags) {
    halvern_sys::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | extra_flags, 0));
    if (!socket) {
        return std::unexpected(halvern_sys::IoError::last_os_error());
    }
    return socket;
}

}  // namespace

// The user id keeps equal labels of different users apart: uid 1000 with label "a" gives
// "halvern-xpc/1000/a".
std::string service_socket_name(uid_t uid, std::string_view label) {
    return fmt::format("halvern-xpc/{}/{}", uid, label);
}

// An abstract name leaves no file to unlink: the kernel frees it once the socket is closed. While
// another socket holds the name, bind fails and that error is returned.
std::expected<halvern_sys::UniqueFd, halvern_sys::IoError> listen_on_service(
    std::string_view name) {
    const auto address = HALVERN_TRY(abstract_address(name));
    auto socket = HALVERN_TRY(stream_socket(0));
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address.first), address.second) !=
            0 ||
        ::listen(socket.get(), 16) != 0) {
        return std::unexpected(halvern_sys::IoError::last_os_error());
    }
    return socket;
}

std::expected<halvern_sys::UniqueFd, halvern_sys::IoError> connect_to_service(
    std::string_view name) {
    const auto address = HALVERN_TRY(abstract_address(name));
    auto socket = HALVERN_TRY(stream_socket(SOCK_NONBLOCK));
    // Credentials must be asked for before the peer sends anything: the kernel attaches them to
    // each message at send time.
    const int on = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        return std::unexpected(halvern_sys::IoError::last_os_error());
    }
    // The socket is non-blocking, so a full backlog on the listener makes connect fail at once
    // with EAGAIN instead of waiting.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.first),
                  address.second) != 0) {
        return std::unexpected(halvern_sys::IoError::last_os_error());
    }
    return socket;
}

// Succeeds only for a listening Unix stream socket bound to exactly expected_name. A descriptor
// that isn't a socket already fails in the first getsockopt.
std::expected<void, halvern_sys::IoError> ServiceConnection::check_listener(
    int listener, std::string_view expected_name) {
    int accepting = 0;
    int type = 0;
    socklen_t size = sizeof accepting;
    if (::getsockopt(listener, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) != 0) {
        return std::unexpected(halvern_sys::IoError::last_os_error());
    }
    size = sizeof type;
    if (::getsockopt(listener, SOL_SOCKET, SO_TYPE, &type, &size) != 0) {
        return std::unexpected(halvern_sys::IoError::last_os_error());
    }
    sockaddr_un bound{};
    socklen_t bound_size = sizeof bound;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_size) != 0) {
        return std::unexpected(halvern_sys::IoError::last_os_error());
    }
    const auto expected = HALVERN_TRY(abstract_address(expected_name));
    // The sizes are compared before the bytes, so memcmp stays within both structures and a longer
    // name that merely starts with the expected one is refused.
    if (accepting == 0 || type != SOCK_STREAM || bound.sun_family != AF_UNIX ||
        bound_size != expected.second || std::memcmp(&bound, &expected.first, bound_size) != 0) {
        return std::unexpected(
            halvern_sys::IoError::from_kind(halvern_sys::IoErrorKind::InvalidInput));
    }
    return {};
}

std::expected<ServiceConnection, halvern_sys::IoError> ServiceConnection::accept_from(
    int listener) {
    for (;;) {
        // The flags apply to the accepted socket, not to the listener: with a blocking listener
        // this call waits for a client.
        halvern_sys::UniqueFd socket(halvern_sys::retry_on_interrupt(
            [&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }));
        if (!socket) {
            // A client that gave up before it was accepted is not the listener's failure.
            if (errno == ECONNABORTED) {
                continue;
            }
            return std::unexpected(halvern_sys::IoError::last_os_error());
        }
        // The kernel recorded these when the client connected, so they name the process that
        // connected even if another one now uses the socket.
        struct ucred credentials {};
        socklen_t size = sizeof credentials;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
            return std::unexpected(halvern_sys::IoError::last_os_error());
        }
        return ServiceConnection(
            std::move(socket), PeerCredentials{credentials.pid, credentials.uid, credentials.gid});
    }
}

// An empty optional means that no whole message has arrived yet; the bytes read so far stay in
// reader_ for the next call.
std::expected<std::optional<ReceivedMessage>, halvern_sys::IoError>
ServiceConnection::receive_available() {
    return HALVERN_TRY(reader_.read_available(socket_.get()), read_failure_error);
}

std::expected<ReceivedMessage, halvern_sys::IoError> ServiceConnection::receive(
    const halvern_text::Deadline& deadline) {
    bool broken = false;
    // The broken flag isn't passed on; the caller gets just the error. After a timeout, a later
    // call resumes a half-read message.
    return receive_message(reader_, socket_.get(), deadline, broken);
}

std::expected<void, halvern_sys::IoError> ServiceConnection::reply(
    std::uint64_t request_id, const Dictionary& reply, const halvern_text::Deadline& deadline) {
    const auto encoded = HALVERN_TRY(encode_message(MessageKind::Reply, request_id, reply));
    // Has to start at zero, as send_message attaches descriptors only to the first chunk.
    std::size_t sent = 0;
    return send_message(socket_.get(), encoded, deadline, sent);
}

}  // namespace halvern_platform::xpc
