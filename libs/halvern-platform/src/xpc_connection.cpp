/*
 * Client end of a request and reply exchange over one Unix stream socket. A call to request
 * encodes the dictionary, sends it under a fresh id and then reads until the reply with that id
 * comes back, with a single deadline for sending and receiving. A stream cut off in the middle of
 * a send or answered out of turn is shut down, after which further requests fail at once, while a
 * plain timeout on the reply keeps the connection.
 */
#include "halvern_platform/xpc_connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include "halvern_platform/linux_process.hpp"
#include "halvern_platform/xpc_service.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_platform::xpc {

namespace {

halvern_sys::IoError connection_aborted() {
    return halvern_sys::IoError::from_kind(halvern_sys::IoErrorKind::ConnectionAborted);
}

// The sender's start time, read through a pidfd so that a pid reused since the reply was sent
// is never taken for the sender.
std::int64_t sender_version(std::int32_t pid) {
    // -1 stands for an unknown version: no usable pid, a process that can't be opened, or no
    // readable start time.
    if (pid <= 0) {
        return -1;
    }
    auto pidfd = open_pidfd(pid);
    if (!pidfd) {
        return -1;
    }
    const auto start = pidfd_start_time(pidfd->get(), pid);
    return start ? static_cast<std::int64_t>(*start) : -1;
}

}  // namespace

Connection Connection::client(std::string_view label) {
    return to_socket_name(service_socket_name(::geteuid(), label));
}

Connection Connection::to_socket_name(std::string_view name) {
    auto socket = connect_to_service(name);
    // A failed connect isn't reported here: the object is made without a socket, and a request on
    // it returns ConnectionAborted.
    return Connection(socket ? std::move(*socket) : halvern_sys::UniqueFd());
}

void Connection::cancel() {
    if (socket_) {
        ::shutdown(socket_.get(), SHUT_RDWR);
        socket_.reset();
    }
}

halvern_sys::IoError Connection::abort() {
    cancel();
    return connection_aborted();
}

std::expected<Message, halvern_sys::IoError> Connection::request(Dictionary request,
                                                                 halvern_text::Duration timeout) {
    if (!socket_) {
        return std::unexpected(connection_aborted());
    }
    const auto deadline = halvern_text::Deadline::after(timeout);
    // The id is spent even if encoding or sending fails.
    const std::uint64_t request_id = next_request_id_++;
    const auto encoded = HALVERN_TRY(encode_message(MessageKind::Request, request_id, request));
    std::size_t sent = 0;
    if (auto delivered = send_message(socket_.get(), encoded, deadline, sent); !delivered) {
        // A partly sent message leaves the stream unusable for any later request.
        if (sent > 0 || delivered.error().kind() == halvern_sys::IoErrorKind::ConnectionAborted) {
            cancel();
        }
        return std::unexpected(delivered.error());
    }
    return receive_reply(request_id, deadline);
}

std::expected<Message, halvern_sys::IoError> Connection::receive_reply(
    std::uint64_t request_id, const halvern_text::Deadline& deadline) {
    for (;;) {
        bool broken = false;
        auto reply = receive_message(reader_, socket_.get(), deadline, broken);
        if (!reply) {
            // After a timeout broken stays false and reader_ keeps the bytes it has, so the next
            // request can read on from there.
            if (broken) {
                cancel();
            }
            return std::unexpected(reply.error());
        }
        // While request 6 waits, reply 5 is skipped and reply 6 returned; reply 7, or a message
        // that isn't a reply, ends the connection.
        if (reply->kind != MessageKind::Reply || reply->request_id > request_id) {
            return std::unexpected(abort());
        }
        // A late reply to a request that already timed out: dropped, descriptors closed.
        if (reply->request_id < request_id) {
            continue;
        }
        return Message{std::move(reply->dictionary), reply->sender_pid,
                       sender_version(reply->sender_pid)};
    }
}

}  // namespace halvern_platform::xpc
