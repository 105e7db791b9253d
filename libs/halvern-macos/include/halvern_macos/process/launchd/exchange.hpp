#pragma once

// One request to the helper and the checks on its reply.
#include <expected>

#include "halvern_macos/process/launchd/error.hpp"
#include "halvern_macos/process/protocol/records.hpp"
#include "halvern_macos/process/transport/connection.hpp"

namespace halvern_macos::process::launchd {

// Sends a protocol request as a dictionary of "version" and "payload" only and returns the
// helper's reply, which the caller releases once it has read it; the reply is waited for at most
// `timeout`.
std::expected<transport::Message, LaunchError> exchange(
    transport::Connection& connection, protocol::Request request,
    halvern_text::Duration timeout = transport::reply_timeout);

// Checks a reply dictionary ("version", then "payload") and decodes its frame straight from the
// dictionary. A Failed answer is returned as the Remote error, so a result is always Ready,
// Running or Exited; whether it fits the phase is the caller's to judge.
std::expected<protocol::Response, LaunchError> decode_response(const transport::Message& reply);

}  // namespace halvern_macos::process::launchd
