/*
 * Checks the gateway's default settings and the validation that judges a changed copy of them. The
 * tests start from defaults(), which passes validate(), so an error can come only from the fields
 * a test changes. validate() stops at the first failing check and returns one error, which offers
 * both a message and separate fields for code to read.
 */
#include "halvern_network_proxy/config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using halvern_network_proxy::config::Duration;
using halvern_network_proxy::config::GatewayConfig;
using halvern_network_proxy::config::GatewayConfigError;

// The numbers are written out rather than taken from the class, so changing a default also means
// changing this test.
TEST(GatewayConfig, DefaultsAreTheseValuesAndValidate) {
    const GatewayConfig config = GatewayConfig::defaults();
    EXPECT_EQ(config.relay_byte_limit, 1'073'741'824U);
    EXPECT_EQ(config.max_concurrent_connections, 128U);
    EXPECT_EQ(config.max_requests_per_connection, 64U);
    EXPECT_EQ(config.max_resolved_addresses, 64U);
    EXPECT_EQ(config.http_header_bytes, 32'768U);
    EXPECT_EQ(config.handshake_timeout, Duration::from_secs(10));
    EXPECT_EQ(config.dns_timeout, Duration::from_secs(10));
    EXPECT_EQ(config.connect_timeout, Duration::from_secs(10));
    EXPECT_EQ(config.response_header_timeout, Duration::from_secs(30));
    EXPECT_EQ(config.relay_idle_timeout, Duration::from_secs(300));
    // The cases below rely on this: if the defaults failed, their errors would hide the one under
    // test.
    EXPECT_TRUE(config.validate().has_value());
}

struct ValidateCase {
    const char* label;
    // Edits a fresh default config in place; fields it leaves alone keep values that pass.
    std::function<void(GatewayConfig&)> change;
    // Empty when the value passes.
    std::string message;
};

TEST(GatewayConfig, ValidateReportsTheFirstFailingCheck) {
    // Both limits are tested on each side of the edge: 8192 passes and 8191 fails; 2^61 - 1
    // connections pass and 2^61 fail. The cases that break two fields at once fix the order in
    // which checks run.
    const std::vector<ValidateCase> cases = {
        {"header limit at the minimum", [](GatewayConfig& c) { c.http_header_bytes = 8192; }, ""},
        {"header limit below the minimum", [](GatewayConfig& c) { c.http_header_bytes = 8191; },
         "HTTP header limit 8191 is below the minimum 8192"},
        {"connections at the maximum",
         [](GatewayConfig& c) { c.max_concurrent_connections = 2'305'843'009'213'693'951U; }, ""},
        {"connections above the maximum",
         [](GatewayConfig& c) { c.max_concurrent_connections = 2'305'843'009'213'693'952U; },
         "maximum concurrent connections 2305843009213693952 exceeds the maximum "
         "2305843009213693951"},
        {"zero handshake", [](GatewayConfig& c) { c.handshake_timeout = Duration(); },
         "handshake timeout must be greater than zero"},
        {"zero DNS", [](GatewayConfig& c) { c.dns_timeout = Duration(); },
         "DNS timeout must be greater than zero"},
        {"zero connect", [](GatewayConfig& c) { c.connect_timeout = Duration(); },
         "connect timeout must be greater than zero"},
        {"zero response header", [](GatewayConfig& c) { c.response_header_timeout = Duration(); },
         "response header timeout must be greater than zero"},
        {"zero relay idle", [](GatewayConfig& c) { c.relay_idle_timeout = Duration(); },
         "relay idle timeout must be greater than zero"},
        {"time-outs before the header limit",
         [](GatewayConfig& c) {
             c.handshake_timeout = Duration();
             c.http_header_bytes = 100;
         },
         "handshake timeout must be greater than zero"},
        {"time-outs in field order",
         [](GatewayConfig& c) {
             // The relay time-out is set first but DNS is reported, so the order of the checks
             // decides, not the order of the assignments.
             c.relay_idle_timeout = Duration();
             c.dns_timeout = Duration();
         },
         "DNS timeout must be greater than zero"},
        {"connection count before the header limit",
         [](GatewayConfig& c) {
             // The expected text spells SIZE_MAX as 2^64 - 1, so this case holds where size_t has
             // 64 bits.
             c.max_concurrent_connections = SIZE_MAX;
             c.http_header_bytes = 0;
         },
         "maximum concurrent connections 18446744073709551615 exceeds the maximum "
         "2305843009213693951"},
        {"unchecked counts accept zero",
         [](GatewayConfig& c) {
             // Zero passes validation but still has an effect: a zero address limit makes
             // connect() refuse even a literal address.
             c.relay_byte_limit = 0;
             c.max_requests_per_connection = 0;
             c.max_resolved_addresses = 0;
             c.max_concurrent_connections = 0;
         },
         ""},
        {"largest millisecond time-outs",
         [](GatewayConfig& c) {
             // The test sets no upper bound on these time-outs, so the largest count of
             // milliseconds has to get through without wrapping round to zero.
             c.handshake_timeout = Duration::from_millis(UINT64_MAX);
             c.relay_idle_timeout = Duration::from_millis(UINT64_MAX);
         },
         ""},
        {"one nanosecond is not zero",
         [](GatewayConfig& c) { c.connect_timeout = Duration::from_nanos(1); }, ""},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        // A new config in each round keeps one case's change out of the next.
        GatewayConfig config = GatewayConfig::defaults();
        entry.change(config);
        const auto result = config.validate();
        if (entry.message.empty()) {
            EXPECT_TRUE(result.has_value());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message(), entry.message);
        }
    }
}

// The kind tells which accessors apply: minimum and actual for a header limit that is too small;
// name, value and maximum for a count that is too large; name alone for a zero time-out.
TEST(GatewayConfig, ErrorsCarryTheirFields) {
    GatewayConfig config = GatewayConfig::defaults();
    config.http_header_bytes = 8191;
    // The error is copied out because the result of validate() is a temporary that is gone after
    // this statement.
    const GatewayConfigError small = config.validate().error();
    EXPECT_EQ(small.kind(), GatewayConfigError::Kind::HttpHeaderLimitTooSmall);
    EXPECT_EQ(small.minimum(), 8192U);
    EXPECT_EQ(small.actual(), 8191U);

    // Starting again from the defaults takes the bad header limit out of play before the next
    // field is broken.
    config = GatewayConfig::defaults();
    // One above the maximum is the smallest count that is refused.
    config.max_concurrent_connections = GatewayConfig::kMaximumConcurrentConnections + 1;
    const GatewayConfigError large = config.validate().error();
    EXPECT_EQ(large.kind(), GatewayConfigError::Kind::ValueTooLarge);
    EXPECT_EQ(large.name(), "maximum concurrent connections");
    EXPECT_EQ(large.value(), GatewayConfig::kMaximumConcurrentConnections + 1);
    EXPECT_EQ(large.maximum(), GatewayConfig::kMaximumConcurrentConnections);

    config = GatewayConfig::defaults();
    config.dns_timeout = Duration();
    const GatewayConfigError zero = config.validate().error();
    EXPECT_EQ(zero.kind(), GatewayConfigError::Kind::ZeroTimeout);
    // The name is just the first word of the message, "DNS timeout must be greater than zero"; the
    // rest is added when the message is made.
    EXPECT_EQ(zero.name(), "DNS");
}

}  // namespace
