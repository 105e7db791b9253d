#pragma once

// Strict decoding of the helper frames of either direction.
#include <expected>
#include <string_view>

#include "halvern_macos/process/protocol/error.hpp"
#include "halvern_macos/process/protocol/records.hpp"

namespace halvern_macos::process::protocol {

// A received frame, checked strictly: size, then the whole frame, then its version.
std::expected<Response, ProtocolError> decode(std::string_view bytes);
std::expected<Request, ProtocolError> decode_request(std::string_view bytes);

}  // namespace halvern_macos::process::protocol
