/*
 * Checks what a gateway settles before it relays anything: whether it can be built at all, how
 * many connections it admits, and how a host proves itself with the 37-byte preamble. The
 * construction tests use fake resolvers and policies and look at which error comes back. The
 * preamble tests run the real coroutines over a connected pair of local sockets, with one end as
 * the host and the other as the gateway. There the blocking calls on the far end are ordered
 * around the coroutine, so that the bytes they need are already in the socket.
 */
#include "halvern_network_proxy/gateway.hpp"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>

#include "halvern_sys_testing/temporary_directory.hpp"
#include "ingress.hpp"
#include "support/fakes.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
using halvern_network_proxy::EffectiveNetworkMode;
using halvern_network_proxy::GatewayError;
using halvern_network_proxy::NetworkGateway;
using halvern_network_proxy::authentication::constant_time_equal;
using halvern_network_proxy::authentication::GatewayIngressKey;
using halvern_network_proxy::config::GatewayConfig;
using halvern_test::FakePolicy;
using halvern_test::FakeResolver;

// The same policy object is changed between calls, which works because the mode is looked at when
// a gateway is built.
TEST(NetworkGateway, ModeCheckAndItsOrder) {
    auto policy = std::make_shared<FakePolicy>();
    policy->network_mode = EffectiveNetworkMode::Disabled;
    EXPECT_EQ(NetworkGateway::with_resolver(std::make_shared<FakeResolver>(), policy, {})
                  .error()
                  .message(),
              "network gateway cannot enforce disabled network mode");
    policy->network_mode = EffectiveNetworkMode::External;
    EXPECT_EQ(NetworkGateway::with_resolver(std::make_shared<FakeResolver>(), policy, {})
                  .error()
                  .message(),
              "network gateway cannot enforce external network enforcement");

    // A resolver that cannot be built wins over the mode check.
    halvern_sys::testing::TemporaryDirectory directory;
    // The policy is still External from the step above, so both failures are possible here and the
    // message shows which check came first. The file has a search line but no nameserver, which is
    // what makes the resolver fail.
    halvern_network_proxy::resolver::DnsConfigurationSource source;
    source.resolv_conf_path = directory.write("resolv.conf", "search a.test\n");
    const auto failed = NetworkGateway::with_system_resolver(policy, {}, source);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(),
              "failed to initialize the system DNS resolver: no nameserver entries in " +
                  source.resolv_conf_path);
}

// Two gateways built from the same policy and configuration must still have different keys, so a
// preamble made for one is refused by the other.
TEST(NetworkGateway, KeysAreIndependentAndPermitsCounted) {
    auto policy = std::make_shared<FakePolicy>();
    GatewayConfig config;
    config.max_concurrent_connections = 1;
    auto first = NetworkGateway::with_resolver(std::make_shared<FakeResolver>(), policy, config);
    auto second = NetworkGateway::with_resolver(std::make_shared<FakeResolver>(), policy, config);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->ingress_key().matches(second->ingress_key().preamble()));
    EXPECT_TRUE(first->ingress_key().matches(first->ingress_key().preamble()));

    using halvern_network_proxy::gateway::ConnectionPermits;
    const auto& permits = first->inner()->connection_permits;
    {
        // With a limit of 1, this permit uses up the gateway's whole allowance. A further attempt
        // gives an empty optional at once instead of waiting, and the end of the block returns the
        // permit.
        auto held = ConnectionPermits::try_acquire(permits);
        ASSERT_TRUE(held.has_value());
        EXPECT_FALSE(ConnectionPermits::try_acquire(permits).has_value());
    }
    EXPECT_TRUE(ConnectionPermits::try_acquire(permits).has_value());
}

TEST(IngressKey, ConstantTimeEqual) {
    std::array<std::uint8_t, 32> a{};
    std::array<std::uint8_t, 32> b{};
    EXPECT_TRUE(constant_time_equal(a, b));
    // The difference sits in the last of the 32 bytes, so a comparison that stopped early would
    // miss it.
    b[31] = 1;
    EXPECT_FALSE(constant_time_equal(a, b));
}

// Each preamble is written by a "host", the check runs on the other end, and whatever the
// check writes back would be visible to the host after the gateway end closes.
TEST(IngressKey, VerifyReadsEverythingAndWritesNothing) {
    std::array<std::uint8_t, 32> key_bytes{};
    key_bytes.fill(0x5a);
    const GatewayIngressKey key = GatewayIngressKey::from_bytes(key_bytes);
    const auto good = key.preamble();
    auto wrong_version = good;
    // The preamble is four marker bytes, then the version at index 4, then the 32 key bytes from
    // index 5. A valid version is 1.
    wrong_version[4] = 2;
    auto wrong_key = good;
    // Index 20 is key byte 15, and the XOR is sure to change it: 0x5a becomes 0x5b.
    wrong_key[20] ^= 1;
    const std::vector<std::uint8_t> short_by_one(good.begin(), good.end() - 1);
    const struct {
        const char* label;
        std::vector<std::uint8_t> bytes;
        bool accepted;
    } cases[] = {
        {"good", {good.begin(), good.end()}, true},
        {"wrong version", {wrong_version.begin(), wrong_version.end()}, false},
        {"wrong key byte", {wrong_key.begin(), wrong_key.end()}, false},
        {"36 bytes then end", short_by_one, false},
        {"nothing", {}, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        asio::io_context context;
        asio::local::stream_protocol::socket host(context);
        asio::local::stream_protocol::socket gateway_end(context);
        asio::local::connect_pair(host, gateway_end);
        asio::write(host, asio::buffer(entry.bytes));
        // Ending the host's sending side lets the short cases finish: after 36 bytes, or none, the
        // check meets the end of the stream instead of waiting for more.
        host.shutdown(asio::socket_base::shutdown_send);
        const auto result = halvern_test::run_to_end(
            context, halvern_network_proxy::authentication::verify(key, gateway_end));
        EXPECT_EQ(result.has_value(), entry.accepted);
        if (!result) {
            // The three kinds of refusal, by version, key or length, look the same to the caller.
            EXPECT_EQ(result.error().kind(), GatewayError::Kind::AuthenticationFailed);
            EXPECT_EQ(result.error().message(), "gateway ingress authentication failed");
        }
        gateway_end.close();
        std::array<char, 1> reply{};
        boost::system::error_code error;
        // Zero bytes and a plain end of stream show that nothing was written back. On Linux,
        // closing a local socket with unread input gives the peer a connection reset instead, so
        // this also shows that the whole preamble was consumed.
        EXPECT_EQ(host.read_some(asio::buffer(reply), error), 0U);
        EXPECT_EQ(error, asio::error::eof);
    }
}

TEST(IngressKey, WritePreambleWritesThe37Bytes) {
    std::array<std::uint8_t, 32> key_bytes{};
    key_bytes[0] = 9;
    const auto key = GatewayIngressKey::from_bytes(key_bytes);
    asio::io_context context;
    asio::local::stream_protocol::socket host(context);
    asio::local::stream_protocol::socket gateway_end(context);
    asio::local::connect_pair(host, gateway_end);
    const auto written = halvern_test::run_to_end(
        context, halvern_network_proxy::authentication::write_preamble(key, host));
    ASSERT_TRUE(written.has_value());
    std::array<std::uint8_t, 37> received{};
    // This read blocks until all 37 bytes are there, so it has to come after the write has run to
    // its end.
    asio::read(gateway_end, asio::buffer(received));
    EXPECT_EQ(std::string(received.begin(), received.begin() + 4), "HVNP");
    EXPECT_EQ(received[4], 1);
    EXPECT_EQ(received[5], 9);
    EXPECT_TRUE(key.matches(received));
}

}  // namespace
