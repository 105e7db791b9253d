/*
 * Builds gateway errors through their factory functions and checks what a caller can read back:
 * the display text, the number, the wrapped cause and the debug form. The first test is a table
 * whose rows pair an error with its exact text and number, and one loop compares them. The second
 * looks at the cause, which can be plain text or an I/O error that still knows its OS code.
 * Nothing touches the network: the socket addresses are plain values and the OS errors are made
 * from errno constants.
 */
#include "halvern_network_proxy/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using halvern_network_proxy::socket_v4;
using halvern_network_proxy::socket_v6;
using halvern_network_proxy::to_text;

using halvern_network_proxy::GatewayError;
using halvern_network_proxy::SocketAddress;
using halvern_network_proxy::error::UnsupportedNetworkRequirement;
using halvern_sys::IoError;

// The numbers run from 0 to 27 without a gap, in row order. Both unsupported_policy rows give 0
// and both resolved_port_mismatch rows give 14, so the number follows the kind of error and not
// its arguments. The two texts with an OS error suffix, 38 and 111, hold Linux errno values, so
// they are tied to that platform.
TEST(GatewayError, EachVariantHasItsFixedMessageAndNumber) {
    // The port here must differ from the one requested in the mismatch rows, where 80 is returned
    // for 443 and 443 for 80. The second address also fixes the IPv6 form: its run of zero groups
    // is shortened and brackets keep the port apart, giving [2001:db8::1]:443.
    const SocketAddress v4 = socket_v4({192, 0, 2, 1}, 80);
    const SocketAddress v6 =
        socket_v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443);
    const struct {
        GatewayError error;
        const char* message;
        int number;
    } cases[] = {
        {GatewayError::unsupported_policy(UnsupportedNetworkRequirement::DisabledMode),
         "network gateway cannot enforce disabled network mode", 0},
        {GatewayError::unsupported_policy(UnsupportedNetworkRequirement::ExternalMode),
         "network gateway cannot enforce external network enforcement", 0},
        {GatewayError::authentication_key_generation(IoError::from_os(ENOSYS)),
         "failed to generate gateway ingress authentication key: Function not implemented (os "
         "error 38)",
         1},
        {GatewayError::resolver_initialization(
             IoError::other("no nameserver entries in /etc/resolv.conf")),
         "failed to initialize the system DNS resolver: no nameserver entries in "
         "/etc/resolv.conf",
         2},
        {GatewayError::authentication_failed(), "gateway ingress authentication failed", 3},
        {GatewayError::connection_limit_reached(), "gateway concurrent connection limit reached",
         4},
        {GatewayError::handshake_timed_out(), "gateway handshake timed out", 5},
        {GatewayError::invalid_http_request("x"), "invalid HTTP proxy request: x", 6},
        {GatewayError::invalid_http_response("y"), "invalid upstream HTTP response: y", 7},
        {GatewayError::invalid_socks_request("z"), "invalid SOCKS5 request: z", 8},
        {GatewayError::invalid_authority("a@b"), "invalid network authority: a@b", 9},
        {GatewayError::dns_timed_out("A.B."), "DNS resolution timed out for A.B.", 10},
        {GatewayError::dns_failed("a.b", IoError::other("Domain name not found")),
         "DNS resolution failed for a.b: Domain name not found", 11},
        {GatewayError::empty_dns_result("a.b"), "DNS returned no addresses for a.b", 12},
        {GatewayError::dns_address_limit_exceeded("a.b", 64),
         "DNS returned more than 64 addresses for a.b", 13},
        {GatewayError::resolved_port_mismatch("a.b", 443, v4),
         "DNS resolver returned 192.0.2.1:80 for a.b, but port 443 was requested", 14},
        {GatewayError::resolved_port_mismatch("a.b", 80, v6),
         "DNS resolver returned [2001:db8::1]:443 for a.b, but port 80 was requested", 14},
        {GatewayError::invalid_resolved_target("inner"), "resolved target is invalid: inner", 15},
        {GatewayError::policy_denied("a.b", 443), "effective network policy denied a.b:443", 16},
        {GatewayError::externally_enforced("a.b", 80),
         "effective network policy delegates a.b:80 to an external owner", 17},
        {GatewayError::policy_evaluation("inner"),
         "effective network policy evaluation failed: inner", 18},
        {GatewayError::connect_failed("a.b", 80, IoError::from_os(ECONNREFUSED)),
         "failed to connect to any authorized address for a.b:80: Connection refused (os error "
         "111)",
         19},
        {GatewayError::connect_timed_out("a.b", 80),
         "authorized connection attempts timed out for a.b:80", 20},
        {GatewayError::response_header_timed_out("a.b", 80),
         "upstream HTTP response headers timed out for a.b:80", 21},
        {GatewayError::relay_timed_out(), "gateway relay timed out after inactivity", 22},
        {GatewayError::relay_byte_limit_exceeded(1'073'741'824),
         "gateway relay exceeded its 1073741824-byte limit", 23},
        {GatewayError::io(
             IoError::with_message(halvern_sys::IoErrorKind::UnexpectedEof, "early eof")),
         "gateway stream I/O failed: early eof", 24},
        {GatewayError::http_connection("e"), "HTTP proxy connection failed: e", 25},
        {GatewayError::http_upgrade("e"), "HTTP CONNECT upgrade failed: e", 26},
        {GatewayError::protocol_task("e"), "gateway protocol task failed: e", 27},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(entry.error.message(), entry.message);
        // Rows can share a number, so a failure prints the text to show which row it came from.
        EXPECT_EQ(entry.error.number(), entry.number) << entry.message;
    }
}

// The cause is kept apart from the text that message() builds around it: policy_evaluation gives
// back just "inner", without the prefix seen in the table.
TEST(GatewayError, OnlyTheWrappingVariantsHaveASource) {
    EXPECT_FALSE(GatewayError::unsupported_policy(UnsupportedNetworkRequirement::ExternalMode)
                     .source_message());
    EXPECT_FALSE(GatewayError::policy_denied("a.b", 1).source_message());
    EXPECT_EQ(GatewayError::policy_evaluation("inner").source_message(), "inner");
    const auto failed = GatewayError::connect_failed("a.b", 80, IoError::from_os(ECONNREFUSED));
    // ASSERT ends the test here if there is no cause, because the next line dereferences the
    // optional.
    ASSERT_TRUE(failed.io_source().has_value());
    EXPECT_EQ(failed.io_source()->os_code(), ECONNREFUSED);
    // The debug form names the variant and its fields, with strings in quotes and the cause as its
    // display text. A variant without fields, such as the one below, is its bare name.
    EXPECT_EQ(failed.debug(),
              "ConnectFailed { host: \"a.b\", port: 80, source: \"Connection refused (os error "
              "111)\" }");
    EXPECT_EQ(GatewayError::relay_timed_out().debug(), "RelayTimedOut");
}

}  // namespace
