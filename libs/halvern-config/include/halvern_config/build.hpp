#pragma once

// The builders that turn the merged sections of one resolved profile into the values the other
// subsystems use. Each returns the first error it meets and nothing partial; every error names
// the profile being resolved.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "halvern_command/request.hpp"
#include "halvern_config/error.hpp"
#include "halvern_config/model.hpp"
#include "halvern_network_proxy/config.hpp"

namespace halvern_config::build {

using halvern_command::request::CommandRequest;
using halvern_network_proxy::config::GatewayConfig;
using halvern_network_proxy::config::GatewayConfigError;

// "{} must be representable and greater than zero" for the refused number, which is always 0.
ConfigError invalid_number(std::string_view profile, std::string field);
ConfigError gateway_error(std::string_view profile, GatewayConfigError error);

// The gateway settings: defaults for absent keys, no key may be 0, then the gateway's own
// bounds; "unlimited" is the only way to lift the relay byte limit.
std::expected<GatewayConfig, ConfigError> build_gateway_config(
    const std::optional<model::RawGatewayConfig>& gateway, std::string_view profile);

// The profile's command request, or nothing when no layer has a command table.
std::expected<std::optional<CommandRequest>, ConfigError> build_command(
    const std::optional<model::RawCommand>& command, std::string_view profile);

}  // namespace halvern_config::build
