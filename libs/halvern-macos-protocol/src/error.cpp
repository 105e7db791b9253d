// The factories and texts of the helper frame error.
#include "halvern_macos/process/protocol/error.hpp"

#include <fmt/format.h>

namespace halvern_macos::process::protocol {

ProtocolError ProtocolError::too_large(std::size_t maximum) {
    ProtocolError error(Kind::TooLarge);
    error.maximum_ = maximum;
    return error;
}

ProtocolError ProtocolError::encode(halvern_json::WriteError source) {
    ProtocolError error(Kind::Encode);
    error.encode_source_ = std::move(source);
    return error;
}

ProtocolError ProtocolError::decode(halvern_json::ReadError source) {
    ProtocolError error(Kind::Decode);
    error.decode_source_ = std::move(source);
    return error;
}

ProtocolError ProtocolError::version(std::uint64_t expected, std::uint64_t actual) {
    ProtocolError error(Kind::Version);
    error.expected_ = expected;
    error.actual_ = actual;
    return error;
}

ProtocolError ProtocolError::command(halvern_command::error::CommandError source) {
    ProtocolError error(Kind::Command);
    error.command_source_ = std::move(source);
    return error;
}

std::optional<std::string> ProtocolError::cause_message() const {
    if (encode_source_) {
        return encode_source_->message();
    }
    if (decode_source_) {
        return decode_source_->message();
    }
    if (command_source_) {
        return command_source_->message();
    }
    return std::nullopt;
}

std::string ProtocolError::message() const {
    switch (kind_) {
        case Kind::TooLarge:
            return fmt::format("helper command frame exceeds {} bytes", maximum_);
        case Kind::Encode:
            return fmt::format("failed to encode helper frame: {}", *cause_message());
        case Kind::Decode:
            return fmt::format("failed to decode helper frame: {}", *cause_message());
        case Kind::Version:
            return fmt::format("helper protocol version {} is incompatible with {}", actual_,
                               expected_);
        case Kind::Command:
            return fmt::format("helper command failed portable validation: {}", *cause_message());
        case Kind::DuplicateEnvironment:
            return "helper command environment contains a duplicate name";
        case Kind::RelativeDirectory:
            return "helper command working directory is not absolute";
        case Kind::EnvironmentRemoval:
            return "helper command contains an inherited environment removal";
        case Kind::MissingDirectory:
            return "helper command has no explicit working directory";
    }
    return {};
}

}  // namespace halvern_macos::process::protocol
