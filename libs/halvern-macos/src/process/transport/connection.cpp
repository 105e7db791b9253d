// The connection to a launch's helper: requests and their replies.
#include "halvern_macos/process/transport/connection.hpp"

namespace halvern_macos::process::transport {

// Talks to a launch's helper over an XPC connection: a version-stamped request goes out, a reply
// comes back within a timeout, and the reply identifies its sender.
std::expected<Request, halvern_sys::IoError> Request::create() {
    Request request;
    request.dictionary_.set_u64("version", 1);
    return request;
}

// The pid version tells apart two processes that held the same pid in turn.
AuditToken audit_token(const Message& reply) {
    return AuditToken{reply.sender_pid, reply.sender_pid_version};
}

std::expected<Connection, halvern_sys::IoError> Connection::client(std::string_view label) {
    return Connection(halvern_platform::xpc::Connection::client(label));
}

// Consumes the request: its dictionary is moved out, so each send needs a new one.
std::expected<Message, halvern_sys::IoError> Connection::request(Request request,
                                                                 halvern_text::Duration timeout) {
    return connection_.request(std::move(request).take(), timeout);
}

}  // namespace halvern_macos::process::transport
