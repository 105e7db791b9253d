#pragma once

// The requests the helper reads from its messages.
#include <array>
#include <expected>
#include <string>

#include "halvern_macos/process/protocol/records.hpp"
#include "halvern_platform/xpc_dictionary.hpp"
#include "halvern_sys/unique_fd.hpp"

namespace halvern_macos_helper {

namespace protocol = halvern_macos::process::protocol;
using halvern_platform::xpc::Dictionary;

// The request a message carries: "version" must be the unsigned integer 1 and "payload" a data
// frame that decodes strictly. A refusal is the text of a Protocol failure.
std::expected<protocol::Request, std::string> read_request(const Dictionary& message);

// What a Launch hands the helper: the checked record, the command's three standard streams and,
// for a launch with a gateway, the reservation whose network namespace the command enters.
struct LaunchRequest {
    protocol::Launch record;
    std::array<halvern_sys::UniqueFd, 3> streams;
    halvern_sys::UniqueFd reservation;
};

// Takes the descriptors out of a Launch message and checks them with the record: three
// descriptors, "has-reservation" 0 or 1 with "reservation" present exactly for 1, and the
// record's portable checks (program, arguments, an absolute directory, environment names and
// values, each name once).
std::expected<LaunchRequest, std::string> take_launch(Dictionary& message, protocol::Launch record);

// The record's own checks, in the order above.
std::expected<void, protocol::ProtocolError> check_record(const protocol::Launch& record);

}  // namespace halvern_macos_helper
