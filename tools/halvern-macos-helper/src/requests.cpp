// Reading and checking the requests the helper is sent.
#include "requests.hpp"

#include <fmt/format.h>

#include <set>
#include <string_view>

#include "halvern_command/command.hpp"
#include "halvern_command/environment.hpp"
#include "halvern_macos/process/protocol/decoder.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_macos_helper {

namespace {

using halvern_command::error::CommandError;
using protocol::ProtocolError;

// Turns a received dictionary into a checked launch in two stages: read_request settles the
// version and decodes the payload, then take_launch moves the descriptors out of a message and
// puts the decoded record through check_record. The checks on the record keep a typed
// ProtocolError, which take_launch turns into text. The order of these keys is the stream index,
// so "stdin" fills streams[0] and "stderr" streams[2].
constexpr const char* stream_keys[3] = {"stdin", "stdout", "stderr"};

std::unexpected<ProtocolError> command_error(CommandError::Kind kind) {
    return std::unexpected(ProtocolError::command(CommandError::of(kind)));
}

// Looks only at the text, never at the file system. The empty case comes first because an empty
// string would also fail the slash test and be reported as relative; "usr/bin" gets that far and
// is refused there, while "/" passes.
std::expected<void, ProtocolError> check_directory(std::string_view directory) {
    if (directory.empty()) {
        return command_error(CommandError::Kind::EmptyWorkingDirectory);
    }
    if (halvern_command::command::contains_nul(directory)) {
        return command_error(CommandError::Kind::WorkingDirectoryContainsNul);
    }
    if (!directory.starts_with('/')) {
        return std::unexpected(ProtocolError::relative_directory());
    }
    return {};
}

}  // namespace

std::expected<protocol::Request, std::string> read_request(const Dictionary& message) {
    const auto* version = message.find("version");
    // The type counts as well as the value: a 1 held as any other type is refused.
    if (version == nullptr || version->type != Dictionary::Type::UnsignedInteger ||
        version->number != protocol::protocol_version) {
        return std::unexpected("request field \"version\" must be the unsigned integer 1");
    }
    const std::string* payload = message.get_data("payload");
    if (payload == nullptr) {
        return std::unexpected("request field \"payload\" must be data");
    }
    auto request = protocol::decode_request(*payload);
    if (!request) {
        return std::unexpected(request.error().message());
    }
    return std::move(*request);
}

std::expected<void, ProtocolError> check_record(const protocol::Launch& record) {
    HALVERN_TRY(halvern_command::command::validate_program(record.executable),
                ProtocolError::command);
    for (const auto& argument : record.arguments) {
        HALVERN_TRY(halvern_command::command::validate_argument(argument), ProtocolError::command);
    }
    if (auto valid = check_directory(record.directory); !valid) {
        return valid;
    }
    // The views borrow the names inside the record, so the record must stay unchanged while the
    // set is in use. For A=1, B=2, A=3 the third insert reports a duplicate and the whole record
    // is refused, so neither value of A wins.
    std::set<std::string_view> names;
    for (const auto& [name, value] : record.environment) {
        HALVERN_TRY(halvern_command::environment::validate_name(name), ProtocolError::command);
        if (halvern_command::command::contains_nul(value)) {
            return command_error(CommandError::Kind::EnvironmentValueContainsNul);
        }
        if (!names.insert(name).second) {
            return std::unexpected(ProtocolError::duplicate_environment());
        }
    }
    return {};
}

std::expected<LaunchRequest, std::string> take_launch(Dictionary& message,
                                                      protocol::Launch record) {
    // Owns each descriptor as soon as it is taken: when "stderr" is missing, the two streams
    // already taken are closed on return.
    LaunchRequest launch;
    for (int stream = 0; stream < 3; ++stream) {
        launch.streams[stream] = message.take_fd(stream_keys[stream]);
        if (!launch.streams[stream]) {
            return std::unexpected(
                fmt::format("request field \"{}\" must be a descriptor", stream_keys[stream]));
        }
    }
    const auto* has_reservation = message.find("has-reservation");
    if (has_reservation == nullptr || has_reservation->type != Dictionary::Type::UnsignedInteger ||
        has_reservation->number > 1) {
        return std::unexpected("request field \"has-reservation\" must be 0 or 1");
    }
    // Flag and field must agree both ways: 1 needs a descriptor, and 0 refuses a field of that
    // name whatever its type.
    const bool reserved = has_reservation->number == 1;
    if (reserved) {
        launch.reservation = message.take_fd("reservation");
        if (!launch.reservation) {
            return std::unexpected("request field \"reservation\" must be a descriptor");
        }
    } else if (message.find("reservation") != nullptr) {
        return std::unexpected("request field \"reservation\" is present without a reservation");
    }
    if (auto valid = check_record(record); !valid) {
        return std::unexpected(valid.error().message());
    }
    // Moved only after the checks, which read the record in place.
    launch.record = std::move(record);
    return launch;
}

}  // namespace halvern_macos_helper
