// Sending one request to the helper and checking its reply.
#include "halvern_macos/process/launchd/exchange.hpp"

#include "halvern_macos/process/protocol/decoder.hpp"
#include "halvern_macos/process/protocol/encoder.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_macos::process::launchd {

using transport::FieldError;
using transport::FieldKind;
using Dictionary = halvern_platform::xpc::Dictionary;

// Returns the reply as it came; decode_response() does the checking. Failures to create the
// request or to get a reply are both reported as Transport errors, while encoding failures keep
// their protocol error.
std::expected<transport::Message, LaunchError> exchange(transport::Connection& connection,
                                                        protocol::Request request,
                                                        halvern_text::Duration timeout) {
    auto dictionary = transport::Request::create();
    if (!dictionary) {
        return std::unexpected(LaunchError::io(Operation::Transport, dictionary.error()));
    }
    auto frame = HALVERN_TRY(protocol::encode(std::move(request)), LaunchError::protocol);
    // Checked before sending, so an oversized frame fails locally with its size and the limit. A
    // frame of exactly the limit passes; decode_response() holds the reply to the same bound.
    if (frame.size() > transport::maximum_payload_bytes) {
        return std::unexpected(LaunchError::field(
            FieldError::too_large("payload", frame.size(), transport::maximum_payload_bytes)));
    }
    dictionary->dictionary().set_data("payload", std::move(frame));
    auto reply = connection.request(std::move(*dictionary), timeout);
    if (!reply) {
        return std::unexpected(LaunchError::io(Operation::Transport, std::move(reply.error())));
    }
    return std::move(*reply);
}

// The version is settled before the payload is looked at, so a reply in another version is
// reported as an unexpected response and not as a damaged payload. In both fields, presence and
// type are checked before the value is read.
std::expected<protocol::Response, LaunchError> decode_response(const transport::Message& reply) {
    const Dictionary& dictionary = reply.dictionary;
    const auto* version = dictionary.find("version");
    if (version == nullptr) {
        return std::unexpected(LaunchError::field(FieldError::missing("version")));
    }
    if (version->type != Dictionary::Type::UnsignedInteger) {
        return std::unexpected(
            LaunchError::field(FieldError::wrong_type("version", FieldKind::UnsignedInteger)));
    }
    if (version->number != 1) {
        return std::unexpected(LaunchError::unexpected_response());
    }
    const auto* payload = dictionary.find("payload");
    if (payload == nullptr) {
        return std::unexpected(LaunchError::field(FieldError::missing("payload")));
    }
    if (payload->type != Dictionary::Type::Data) {
        return std::unexpected(
            LaunchError::field(FieldError::wrong_type("payload", FieldKind::Data)));
    }
    // The bound is applied before decoding, so the decoder is not given more than the limit.
    if (payload->bytes.size() > transport::maximum_payload_bytes) {
        return std::unexpected(LaunchError::field(FieldError::too_large(
            "payload", payload->bytes.size(), transport::maximum_payload_bytes)));
    }
    // Decoded in place: the reply stays alive until decoding ends.
    auto response = HALVERN_TRY(protocol::decode(payload->bytes), LaunchError::protocol);
    // A Failed reply decodes correctly but reports the helper's own failure. It becomes a Remote
    // error with its stage, native code and detail, so a caller that receives a Response need not
    // handle Failed. The detail can be moved out because the local response is dropped here.
    if (auto* failed = std::get_if<protocol::Failed>(&response)) {
        return std::unexpected(
            LaunchError::remote(failed->stage, failed->native_code, std::move(failed->detail)));
    }
    return response;
}

}  // namespace halvern_macos::process::launchd
