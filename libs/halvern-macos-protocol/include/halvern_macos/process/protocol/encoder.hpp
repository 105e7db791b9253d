#pragma once

// Encoding of the helper frames into a bounded buffer.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "halvern_json/sink.hpp"
#include "halvern_macos/process/protocol/error.hpp"
#include "halvern_macos/process/protocol/records.hpp"

namespace halvern_macos::process::protocol {

// The encoder's output: never more than maximum_frame_bytes; a write that would pass the bound
// appends nothing and is remembered as refused.
class LimitedBuffer final : public halvern_json::Sink {
  public:
    bool write(std::string_view bytes) override;
    bool refused() const { return refused_; }
    std::string take() { return std::move(bytes_); }

  private:
    std::string bytes_;
    bool refused_ = false;
};

// The compact frame of a request (the module's side) or a response (the helper's side).
std::expected<std::string, ProtocolError> encode(Request request);
std::expected<std::string, ProtocolError> encode_response(Response response);

}  // namespace halvern_macos::process::protocol
