#include "halvern_network_proxy/config.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace halvern_network_proxy::config {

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
    switch (kind_) {
        case Kind::ZeroTimeout:
            return fmt::format("{} timeout must be greater than zero", name_);
        case Kind::HttpHeaderLimitTooSmall:
            return fmt::format("HTTP header limit {} is below the minimum {}", actual_, minimum_);
        case Kind::ValueTooLarge:
            return fmt::format("{} {} exceeds the maximum {}", name_, value_, maximum_);
    }
    return {};
}

std::expected<void, GatewayConfigError> GatewayConfig::validate() const {
    const std::array<std::pair<const char*, Duration>, 5> timeouts{{
        {"handshake", handshake_timeout},
        {"DNS", dns_timeout},
        {"connect", connect_timeout},
        {"response header", response_header_timeout},
        {"relay idle", relay_idle_timeout},
    }};
    for (const auto& [name, timeout] : timeouts) {
        if (timeout.is_zero()) {
            return std::unexpected(GatewayConfigError::zero_timeout(name));
        }
    }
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
