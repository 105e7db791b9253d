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
#include "halvern_policy/path.hpp"
#include "halvern_policy/sandbox_policy.hpp"

namespace halvern_config::build {

using halvern_command::request::CommandRequest;
using halvern_network_proxy::config::GatewayConfig;
using halvern_network_proxy::config::GatewayConfigError;

using halvern_policy::SandboxPolicy;
using halvern_policy::path::PathSelector;

// The sandbox policy from the merged filesystem, network and local-IPC sections; every
// filesystem error comes before any network error.
std::expected<SandboxPolicy, ConfigError> build_policy(
    const std::optional<model::RawFilesystem>& filesystem,
    const std::optional<model::RawNetwork>& network,
    const std::optional<model::RawLocalIpc>& local_ipc, std::string_view profile);

// The selector of a scope target; `field` names the key in InvalidValue errors.
std::expected<PathSelector, ConfigError> build_selector(model::RawFilesystemTarget target,
                                                        const std::optional<std::string>& path,
                                                        std::string_view profile,
                                                        std::string_view field);

// The network half of build_policy.
std::expected<halvern_policy::network::NetworkPolicy, ConfigError> build_network(
    const std::optional<model::RawNetwork>& network,
    const std::optional<model::RawLocalIpc>& local_ipc, std::string_view profile);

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
