/*
 * Lays the gateway table of a profile over the default gateway configuration and checks each
 * number on the way. Unset keys keep their defaults, a configured zero is refused, and two fields
 * have a further bound: a ceiling on connections and a floor on header bytes. The first bad value
 * ends the build with an error naming the profile.
 */
#include <fmt/format.h>

#include "halvern_config/build.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_config::build {

using halvern_text::Duration;

// Takes the full dotted key, so callers that hold a bare key must add the table prefix first. The
// message begins with the refused value, which is 0 at both call sites here.
ConfigError invalid_number(std::string_view profile, std::string field) {
    return error::invalid_value(std::string(profile), std::move(field),
                                fmt::format("{} must be representable and greater than zero", 0));
}

// Wraps the bound errors of the gateway's own type, whereas a zero is reported through
// invalid_number as a plain invalid value.
ConfigError gateway_error(std::string_view profile, GatewayConfigError error) {
    return ConfigError::invalid_gateway(std::string(profile), std::move(error));
}

namespace {

// A configured count or time-out: absent keeps the default, 0 is refused.
std::expected<std::uint64_t, ConfigError> positive(const std::optional<std::uint64_t>& value,
                                                   std::uint64_t fallback, std::string_view key,
                                                   std::string_view profile) {
    // The fallback is returned without the zero check, which applies to configured values alone.
    if (!value)
        return fallback;
    if (*value == 0)
        return std::unexpected(invalid_number(profile, fmt::format("network.gateway.{}", key)));
    return *value;
}

}  // namespace

std::expected<GatewayConfig, ConfigError> build_gateway_config(
    const std::optional<model::RawGatewayConfig>& gateway, std::string_view profile) {
    GatewayConfig config = GatewayConfig::defaults();
    if (!gateway)
        return config;
    const model::RawGatewayConfig& raw = *gateway;

    // Each row ties a raw value to its key name and to the member it sets. The value is a
    // reference into the raw table, which outlives this local array.
    struct Timeout {
        const std::optional<std::uint64_t>& value;
        std::string_view key;
        Duration GatewayConfig::*field;
    };
    const Timeout timeouts[] = {
        {raw.handshake_timeout_ms, "handshake_timeout_ms", &GatewayConfig::handshake_timeout},
        {raw.dns_timeout_ms, "dns_timeout_ms", &GatewayConfig::dns_timeout},
        {raw.connect_timeout_ms, "connect_timeout_ms", &GatewayConfig::connect_timeout},
        {raw.response_header_timeout_ms, "response_header_timeout_ms",
         &GatewayConfig::response_header_timeout},
        {raw.relay_idle_timeout_ms, "relay_idle_timeout_ms", &GatewayConfig::relay_idle_timeout},
    };
    // With dns_timeout_ms = 250 the row stores a Duration of 250 ms in dns_timeout; with 0 the
    // error names network.gateway.dns_timeout_ms.
    for (const Timeout& timeout : timeouts) {
        if (!timeout.value)
            continue;
        // The fallback of 0 is never used, because unset values were skipped above.
        const auto millis = HALVERN_TRY(positive(timeout.value, 0, timeout.key, profile));
        config.*timeout.field = Duration::from_millis(millis);
    }

    const auto connections =
        HALVERN_TRY(positive(raw.max_concurrent_connections, config.max_concurrent_connections,
                             "max_concurrent_connections", profile));
    // The limit itself is accepted; the first refused value is one above it.
    if (connections > GatewayConfig::kMaximumConcurrentConnections) {
        return std::unexpected(gateway_error(
            profile,
            GatewayConfigError::value_too_large("maximum concurrent connections", connections,
                                                GatewayConfig::kMaximumConcurrentConnections)));
    }
    config.max_concurrent_connections = connections;

    config.max_requests_per_connection =
        HALVERN_TRY(positive(raw.max_requests_per_connection, config.max_requests_per_connection,
                             "max_requests_per_connection", profile));
    config.max_resolved_addresses =
        HALVERN_TRY(positive(raw.max_resolved_addresses, config.max_resolved_addresses,
                             "max_resolved_addresses", profile));

    const auto header = HALVERN_TRY(
        positive(raw.http_header_bytes, config.http_header_bytes, "http_header_bytes", profile));
    // The test also covers the default when the key is unset, and a value equal to the minimum
    // passes.
    if (header < GatewayConfig::kMinimumHttpHeaderBytes) {
        return std::unexpected(
            gateway_error(profile, GatewayConfigError::http_header_limit_too_small(
                                       GatewayConfig::kMinimumHttpHeaderBytes, header)));
    }
    config.http_header_bytes = header;

    if (raw.relay_byte_limit) {
        if (const auto* bytes = std::get_if<std::uint64_t>(&*raw.relay_byte_limit)) {
            // A written 0 must be refused because 0 is how the configuration stores "unlimited";
            // accepting it would silently lift the limit.
            if (*bytes == 0)
                return std::unexpected(invalid_number(profile, "network.gateway.relay_byte_limit"));
            config.relay_byte_limit = *bytes;
        } else {
            config.relay_byte_limit = 0;  // "unlimited"
        }
    }
    return config;
}

}  // namespace halvern_config::build
