#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "halvern_platform/xpc_dictionary.hpp"
#include "halvern_platform/xpc_wire.hpp"
#include "halvern_sys/io_error.hpp"
#include "halvern_sys/unique_fd.hpp"
#include "halvern_text/duration.hpp"

namespace halvern_platform::xpc {

// A reply and the process that sent it: its pid as the kernel attached it to the reply, and its
// pid version (start time) read at once on receipt; -1 when it could not be read.
struct Message {
    Dictionary dictionary;
    std::int32_t sender_pid = unknown_sender;
    std::int64_t sender_pid_version = -1;
};

inline constexpr halvern_text::Duration default_reply_timeout =
    halvern_text::Duration::from_secs(10);

// The client side of a job's service: one request at a time, each answered by one reply.
class Connection {
  public:
    // Connects to the service of `label` of this user. Like a connection to a mach service,
    // creation never fails: a connect failure is kept and reported by the first request as
    // "connection aborted".
    static Connection client(std::string_view label);
    // The same for an explicit abstract socket name.
    static Connection to_socket_name(std::string_view name);

    Connection(Connection&&) = default;
    Connection& operator=(Connection&&) = default;
    ~Connection() { cancel(); }

    // Sends `request` and waits for its reply; sending and receiving share one deadline. A reply
    // to an earlier request that timed out is read and dropped with its descriptors. Errors:
    // "connection aborted" (peer gone, never connected, broken framing), "timed out".
    std::expected<Message, halvern_sys::IoError> request(
        Dictionary request, halvern_text::Duration timeout = default_reply_timeout);

    // Shuts the connection down and closes it; later requests are "connection aborted".
    void cancel();

  private:
    explicit Connection(halvern_sys::UniqueFd socket) : socket_(std::move(socket)) {}

    std::expected<Message, halvern_sys::IoError> receive_reply(
        std::uint64_t request_id, const halvern_text::Deadline& deadline);
    halvern_sys::IoError abort();

    halvern_sys::UniqueFd socket_;
    std::uint64_t next_request_id_ = 1;
    MessageReader reader_;
};

}  // namespace halvern_platform::xpc
