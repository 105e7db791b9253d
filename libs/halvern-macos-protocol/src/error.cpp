// The factories and texts of the helper frame error.
#include "halvern_macos/process/protocol/error.hpp"

#include "halvern_sys/kind_text.hpp"

namespace halvern_macos::process::protocol {

namespace {

using Kind = ProtocolError::Kind;

// One row for each kind: the kind, its name and its text. The names in braces are filled in by
// message(), so a text may use only fields passed there.
constexpr auto kTexts = std::to_array<halvern_sys::KindText<Kind>>({
    {Kind::TooLarge, "TooLarge", "helper command frame exceeds {maximum} bytes"},
    {Kind::Encode, "Encode", "failed to encode helper frame: {cause}"},
    {Kind::Decode, "Decode", "failed to decode helper frame: {cause}"},
    {Kind::Version, "Version", "helper protocol version {actual} is incompatible with {expected}"},
    {Kind::Command, "Command", "helper command failed portable validation: {cause}"},
    {Kind::DuplicateEnvironment, "DuplicateEnvironment",
     "helper command environment contains a duplicate name"},
    {Kind::RelativeDirectory, "RelativeDirectory",
     "helper command working directory is not absolute"},
    {Kind::EnvironmentRemoval, "EnvironmentRemoval",
     "helper command contains an inherited environment removal"},
    {Kind::MissingDirectory, "MissingDirectory",
     "helper command has no explicit working directory"},
});
// The placeholder names are listed a second time here for a check at compile time; a new one has
// to be added to this list and to message().
static_assert(halvern_sys::well_formed(kTexts, {"maximum", "expected", "actual", "cause"}));

}  // namespace

// Like the other factories, this sets the kind and just the fields that its text mentions.
ProtocolError ProtocolError::too_large(std::size_t maximum) {
    ProtocolError error(Kind::TooLarge);
    error.maximum_ = maximum;
    return error;
}

// The cause is kept as a whole error and not as text; cause_message renders it on demand.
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

// Both parameters have the same type, so swapping them compiles silently. version(1, 2) reads
// "helper protocol version 2 is incompatible with 1".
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

// The factories above set at most one source, so the order of these tests does not matter. Kinds
// built without a source give nullopt.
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
    // All fields are passed whatever the kind, and the text of the kind decides which are used.
    // value_or covers the kinds without a cause, whose texts have no {cause} placeholder.
    return halvern_sys::render(kTexts, kind_, halvern_sys::field("maximum", maximum_),
                               halvern_sys::field("expected", expected_),
                               halvern_sys::field("actual", actual_),
                               halvern_sys::field("cause", cause_message().value_or("")));
}

}  // namespace halvern_macos::process::protocol
