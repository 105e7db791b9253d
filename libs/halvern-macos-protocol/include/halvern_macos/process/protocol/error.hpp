/*
 * Carries one failure of preparing, encoding or decoding a helper frame: a kind, plus the data
 * that belongs to it. The constructor is private, so a new error starts in one of the static
 * factories. Callers look at kind() first and then at the matching accessor; what was not set
 * reads as 0 or as a null pointer.
 */
#pragma once

// The helper frame error: its kinds, factories and texts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "halvern_command/error.hpp"
#include "halvern_json/error.hpp"
#include "halvern_json/writer.hpp"

namespace halvern_macos::process::protocol {

// The error of the helper frame exchange.
class ProtocolError {
  public:
    enum class Kind {
        TooLarge,
        Encode,
        Decode,
        Version,
        Command,
        DuplicateEnvironment,
        RelativeDirectory,
        EnvironmentRemoval,
        MissingDirectory,
    };

    static ProtocolError too_large(std::size_t maximum);
    static ProtocolError encode(halvern_json::WriteError source);
    static ProtocolError decode(halvern_json::ReadError source);
    static ProtocolError version(std::uint64_t expected, std::uint64_t actual);
    static ProtocolError command(halvern_command::error::CommandError source);
    static ProtocolError duplicate_environment() {
        return ProtocolError(Kind::DuplicateEnvironment);
    }
    static ProtocolError relative_directory() { return ProtocolError(Kind::RelativeDirectory); }
    static ProtocolError environment_removal() { return ProtocolError(Kind::EnvironmentRemoval); }
    static ProtocolError missing_directory() { return ProtocolError(Kind::MissingDirectory); }

    Kind kind() const { return kind_; }
    std::size_t maximum() const { return maximum_; }
    std::uint64_t expected() const { return expected_; }
    std::uint64_t actual() const { return actual_; }
    // The pointer leads into this error object, not to a copy, so it is valid only while the
    // object lives and is not assigned to. It is null when no such source is held.
    const halvern_json::WriteError* encode_source() const { return opt(encode_source_); }
    const halvern_json::ReadError* decode_source() const { return opt(decode_source_); }
    const halvern_command::error::CommandError* command_source() const {
        return opt(command_source_);
    }

    std::string message() const;
    // The text of the underlying error of Encode, Decode and Command; nothing for the others.
    std::optional<std::string> cause_message() const;

  private:
    explicit ProtocolError(Kind kind) : kind_(kind) {}
    template <typename T>
    static const T* opt(const std::optional<T>& value) {
        return value ? &*value : nullptr;
    }

    Kind kind_;
    // Zero is also the value of an error that has no limit, so kind_ must decide whether the
    // number means anything.
    std::size_t maximum_ = 0;
    std::uint64_t expected_ = 0;
    std::uint64_t actual_ = 0;
    std::optional<halvern_json::WriteError> encode_source_;
    std::optional<halvern_json::ReadError> decode_source_;
    std::optional<halvern_command::error::CommandError> command_source_;
};

}  // namespace halvern_macos::process::protocol
