#pragma once

// The connection to a launch's helper: requests, replies and their senders.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "halvern_platform/xpc_connection.hpp"
#include "halvern_platform/xpc_dictionary.hpp"
#include "halvern_sys/io_error.hpp"
#include "halvern_text/duration.hpp"

namespace halvern_macos::process::transport {

// The most a "payload" of either direction holds: the frame limit.
inline constexpr std::size_t maximum_payload_bytes = 8'388'608;
// How long a request waits for its reply.
inline constexpr halvern_text::Duration reply_timeout = halvern_text::Duration::from_secs(10);

// A reply dictionary with the process that sent it, owned by the caller of request.
using Message = halvern_platform::xpc::Message;

// A request dictionary under construction; "version" is already 1.
class Request {
  public:
    static std::expected<Request, halvern_sys::IoError> create();

    halvern_platform::xpc::Dictionary& dictionary() { return dictionary_; }
    halvern_platform::xpc::Dictionary take() && { return std::move(dictionary_); }

  private:
    Request() = default;

    halvern_platform::xpc::Dictionary dictionary_;
};

// The sender of a reply as the kernel named it: its pid and its pid version at receipt.
struct AuditToken {
    std::int32_t pid = 0;
    std::int64_t pid_version = 0;
};
AuditToken audit_token(const Message& reply);

// The connection of one launch to its helper's service. One request at a time, each answered by
// one reply within reply_timeout (or a shorter wait of the caller's); a reply that comes after its
// request gave up is dropped with its descriptors. Releasing the connection cancels it.
class Connection {
  public:
    // Connects to the service of job `label` of this user. Like a mach-service connection it
    // never fails for a missing service: that is reported by the first request as
    // "connection aborted".
    static std::expected<Connection, halvern_sys::IoError> client(std::string_view label);

    Connection(Connection&&) = default;
    Connection& operator=(Connection&&) = default;

    // Sends the request (released whatever the outcome) and waits for its reply, at most
    // `timeout`. Errors: "connection aborted" (the peer is gone or never was), "timed out".
    std::expected<Message, halvern_sys::IoError> request(
        Request request, halvern_text::Duration timeout = reply_timeout);

    // Shuts the connection down; later requests are "connection aborted".
    void cancel() { connection_.cancel(); }

  private:
    explicit Connection(halvern_platform::xpc::Connection connection)
        : connection_(std::move(connection)) {}

    halvern_platform::xpc::Connection connection_;
};

}  // namespace halvern_macos::process::transport
