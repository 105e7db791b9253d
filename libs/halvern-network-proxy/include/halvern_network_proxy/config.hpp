#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "halvern_text/duration.hpp"

namespace halvern_network_proxy::config {

using halvern_text::Duration;

// A value of the settings that cannot be used: a zero time-out, a header limit the HTTP engine
// would refuse, or more permits than the connection semaphore can hold.
class GatewayConfigError {
  public:
    enum class Kind { ZeroTimeout, HttpHeaderLimitTooSmall, ValueTooLarge };

    static GatewayConfigError zero_timeout(const char* name);
    static GatewayConfigError http_header_limit_too_small(std::size_t minimum, std::size_t actual);
    static GatewayConfigError value_too_large(const char* name, std::size_t value,
                                              std::size_t maximum);

    Kind kind() const { return kind_; }
    // The fixed text naming the time-out or the value (ZeroTimeout, ValueTooLarge).
    const std::string& name() const { return name_; }
    std::size_t minimum() const { return minimum_; }
    std::size_t actual() const { return actual_; }
    std::size_t value() const { return value_; }
    std::size_t maximum() const { return maximum_; }

    std::string message() const;

    bool operator==(const GatewayConfigError&) const = default;

  private:
    explicit GatewayConfigError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string name_;
    std::size_t minimum_ = 0;
    std::size_t actual_ = 0;
    std::size_t value_ = 0;
    std::size_t maximum_ = 0;
};

// The limits and time-outs of one network gateway. A plain value: every holder keeps its own
// copy, and nobody changes it after it was built and validated.
struct GatewayConfig {
    // The smallest read buffer the HTTP engine accepts.
    static constexpr std::size_t kMinimumHttpHeaderBytes = 8192;
    // The most permits the connection semaphore can hold.
    static constexpr std::size_t kMaximumConcurrentConnections = (std::size_t{1} << 61) - 1;

    // 0 means no limit.
    std::uint64_t relay_byte_limit = 1'073'741'824;
    std::size_t max_concurrent_connections = 128;
    std::size_t max_requests_per_connection = 64;
    std::size_t max_resolved_addresses = 64;
    std::size_t http_header_bytes = 32'768;
    Duration handshake_timeout = Duration::from_secs(10);
    Duration dns_timeout = Duration::from_secs(10);
    Duration connect_timeout = Duration::from_secs(10);
    Duration response_header_timeout = Duration::from_secs(30);
    Duration relay_idle_timeout = Duration::from_secs(300);

    // The value with every default.
    static GatewayConfig defaults() { return GatewayConfig{}; }

    // Success, or the first failing check: the time-outs in field order, then the connection
    // count, then the header limit.
    std::expected<void, GatewayConfigError> validate() const;

    bool operator==(const GatewayConfig&) const = default;
};

}  // namespace halvern_network_proxy::config
