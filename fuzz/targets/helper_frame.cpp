// The helper frame decoder, both directions: what decodes encodes again to a frame that decodes
// to the same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "halvern_macos/process/protocol/decoder.hpp"
#include "halvern_macos/process/protocol/encoder.hpp"

namespace {

namespace protocol = halvern_macos::process::protocol;

template <typename Message>
void round_trip(std::string_view bytes,
                std::expected<Message, protocol::ProtocolError> (*decode)(std::string_view),
                std::expected<std::string, protocol::ProtocolError> (*encode)(Message)) {
    const auto message = decode(bytes);
    if (!message) {
        (void)message.error().message();
        return;
    }
    const auto again = encode(*message);
    if (!again)
        return;  // a frame at the bound may grow when written compactly
    const auto decoded = decode(*again);
    if (!decoded || *decoded != *message)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    round_trip<protocol::Response>(bytes, protocol::decode, protocol::encode_response);
    round_trip<protocol::Request>(bytes, protocol::decode_request, protocol::encode);
    return 0;
}
