/*
 * Checks the gateway's configured limits and describes a violated one as an error value.
 * validate() goes through the limits in a fixed order and stops at the first violation. The
 * factory for that kind stores just the values its text needs, and message() later picks the
 * kind's template and fills it from them.
 */
#include "halvern_network_proxy/config.hpp"

#include <array>
#include <utility>

#include "halvern_sys/kind_text.hpp"

namespace halvern_network_proxy::config {

namespace {

using Kind = GatewayConfigError::Kind;

constexpr auto kTexts = std::to_array<halvern_sys::KindText<Kind>>({
    {Kind::ZeroTimeout, "ZeroTimeout", "{name} timeout must be greater than zero"},
    {Kind::HttpHeaderLimitTooSmall, "HttpHeaderLimitTooSmall",
     "HTTP header limit {actual} is below the minimum {minimum}"},
    {Kind::ValueTooLarge, "ValueTooLarge", "{name} {value} exceeds the maximum {maximum}"},
});
// Checked at compile time against the five field names that message() supplies. A new placeholder
// in a template needs its name here and a matching field there.
static_assert(halvern_sys::well_formed(kTexts, {"name", "minimum", "actual", "value", "maximum"}));

}  // namespace

GatewayConfigError GatewayConfigError::zero_timeout(const char* name) {
    GatewayConfigError error(Kind::ZeroTimeout);
    error.name_ = name;
    return error;
}

GatewayConfigError GatewayConfigError::http_header_limit_too_small(std::size_t minimum,
                                                                   std::size_t actual) {
    GatewayConfigError error(Kind::HttpHeaderLimitTooSmall);
    error.minimum_ = minimum;
    error.actual_ = actual;
    return error;
}

GatewayConfigError GatewayConfigError::value_too_large(const char* name, std::size_t value,
                                                       std::size_t maximum) {
    GatewayConfigError error(Kind::ValueTooLarge);
    error.name_ = name;
    error.value_ = value;
    error.maximum_ = maximum;
    return error;
}

std::string GatewayConfigError::message() const {
    using halvern_sys::field;
    // Every field is passed whatever the kind, and the template picks the ones it names: a zero
    // DNS timeout reads "DNS timeout must be greater than zero", and the unset numbers do not
    // show.
    return halvern_sys::render(kTexts, kind_, field("name", name_), field("minimum", minimum_),
                               field("actual", actual_), field("value", value_),
                               field("maximum", maximum_));
}

std::expected<void, GatewayConfigError> GatewayConfig::validate() const {
    const std::array<std::pair<const char*, Duration>, 5> timeouts{{
        {"handshake", handshake_timeout},
        {"DNS", dns_timeout},
        {"connect", connect_timeout},
        {"response header", response_header_timeout},
        {"relay idle", relay_idle_timeout},
    }};
    // Table order decides what is reported: if both the DNS and the connect timeout are zero, the
    // caller hears only of DNS.
    for (const auto& [name, timeout] : timeouts) {
        if (timeout.is_zero()) {
            return std::unexpected(GatewayConfigError::zero_timeout(name));
        }
    }
    // Both bounds are inclusive: a value equal to the maximum here, or to the minimum below, is
    // accepted.
    if (max_concurrent_connections > kMaximumConcurrentConnections) {
        return std::unexpected(GatewayConfigError::value_too_large("maximum concurrent connections",
                                                                   max_concurrent_connections,
                                                                   kMaximumConcurrentConnections));
    }
    if (http_header_bytes < kMinimumHttpHeaderBytes) {
        return std::unexpected(GatewayConfigError::http_header_limit_too_small(
            kMinimumHttpHeaderBytes, http_header_bytes));
    }
    return {};
}

}  // namespace halvern_network_proxy::config
