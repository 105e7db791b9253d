/*
 * Runs the two-way relay between connected TCP socket pairs and checks its shared byte limit,
 * half-close and idle timeout. The test body plays both the client and the origin through the peer
 * ends, while the relay coroutine runs on the runtime's context and hands its result back through
 * a future. The last test checks the counting alone, without sockets.
 */
#include "relay.hpp"

#include <gtest/gtest.h>

#include "support/threaded.hpp"

namespace {

namespace asio = boost::asio;
using halvern_network_proxy::GatewayError;
using halvern_network_proxy::relay::add_transferred;
using halvern_network_proxy::relay::copy_bidirectional;
using halvern_network_proxy::relay::TransferBudget;
using halvern_network_proxy::streams::TcpByteStream;
using halvern_test::PeerSocket;
using halvern_test::ThreadedContext;
using halvern_text::Duration;
using RelayResult = std::expected<void, GatewayError>;

// Takes the sockets by value so that the coroutine frame owns them: the streams only refer to
// them, and they must live until the copy ends.
asio::awaitable<RelayResult> relay(asio::ip::tcp::socket client, asio::ip::tcp::socket upstream,
                                   Duration idle, std::uint64_t limit) {
    TcpByteStream client_stream(client);
    TcpByteStream upstream_stream(upstream);
    co_return co_await copy_bidirectional(client_stream, upstream_stream, idle, limit);
}

class RelayTest : public testing::Test {
  protected:
    // The relay gets one end of each pair and the fixture keeps the other. A limit of 0 means no
    // limit.
    std::future<RelayResult> start(Duration idle, std::uint64_t limit) {
        auto [client_socket, client_peer] = halvern_test::tcp_pair(runtime_.context);
        auto [upstream_socket, origin_peer] = halvern_test::tcp_pair(runtime_.context);
        client_ = std::move(client_peer);
        origin_ = std::move(origin_peer);
        return runtime_.spawn(
            relay(std::move(client_socket), std::move(upstream_socket), idle, limit));
    }

    ThreadedContext runtime_;
    PeerSocket client_;
    PeerSocket origin_;
};

TEST_F(RelayTest, BothDirectionsShareTheByteLimit) {
    auto result = start(Duration::from_secs(30), 1000);
    client_.send(std::string(600, 'a'));
    EXPECT_EQ(origin_.receive(600), std::string(600, 'a'));
    origin_.send(std::string(400, 'b'));
    EXPECT_EQ(client_.receive(400), std::string(400, 'b'));
    // 600 + 400 bytes, sent in opposite directions, have used up the 1000, so this one byte ends
    // the whole relay.
    client_.send("x");
    const RelayResult ended = result.get();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().message(), "gateway relay exceeded its 1000-byte limit");
    // The chunk that would pass the limit was never written.
    EXPECT_EQ(origin_.receive_all(), "");
}

TEST_F(RelayTest, AChunkReachingTheLimitExactlyPasses) {
    auto result = start(Duration::from_secs(30), 1000);
    client_.send(std::string(1000, 'c'));
    EXPECT_EQ(origin_.receive(1000), std::string(1000, 'c'));
    client_.shutdown_send();
    origin_.shutdown_send();
    EXPECT_TRUE(result.get().has_value());
}

TEST_F(RelayTest, HalfCloseKeepsTheOtherDirection) {
    auto result = start(Duration::from_secs(30), 0);
    client_.send("request");
    client_.shutdown_send();
    // receive_all returns at the end of the stream, so this also proves that the client's
    // half-close was passed on to the origin.
    EXPECT_EQ(origin_.receive_all(), "request");
    origin_.send(std::string(100'000, 'r'));
    EXPECT_EQ(client_.receive(100'000).size(), 100'000U);
    origin_.shutdown_send();
    EXPECT_TRUE(result.get().has_value());
    EXPECT_EQ(client_.receive_all(), "");
}

TEST_F(RelayTest, IdleEndsTheRelayAlsoAfterOneDirectionEnded) {
    auto result = start(Duration::from_millis(50), 0);
    client_.send("hello");
    EXPECT_EQ(origin_.receive(5), "hello");
    client_.shutdown_send();
    // The origin stays silent and open, so it is the 50 ms idle limit that has to end the relay;
    // without it this get would not return.
    const RelayResult ended = result.get();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().kind(), GatewayError::Kind::RelayTimedOut);
}

TEST(TransferLimits, CountingRules) {
    std::atomic<std::uint64_t> counter{0};
    EXPECT_TRUE(add_transferred(counter, 600, 1000).has_value());
    EXPECT_TRUE(add_transferred(counter, 400, 1000).has_value());
    EXPECT_FALSE(add_transferred(counter, 1, 1000).has_value());
    EXPECT_EQ(counter.load(), 1000U);

    // A plain sum would wrap: UINT64_MAX - 1 + 5 comes to 3, which looks far below the limit. The
    // call must refuse it and leave the counter as it was.
    std::atomic<std::uint64_t> near_max{UINT64_MAX - 1};
    EXPECT_EQ(add_transferred(near_max, 5, UINT64_MAX).error().kind(),
              GatewayError::Kind::RelayByteLimitExceeded);
    EXPECT_EQ(near_max.load(), UINT64_MAX - 1);
    EXPECT_TRUE(add_transferred(near_max, 5, 0).has_value());

    TransferBudget unlimited(0);
    EXPECT_TRUE(unlimited.add(UINT64_MAX).has_value());
    EXPECT_TRUE(unlimited.add(UINT64_MAX).has_value());
    TransferBudget budget(10);
    EXPECT_TRUE(budget.add(10).has_value());
    EXPECT_EQ(budget.add(1).error().message(), "gateway relay exceeded its 10-byte limit");
}

}  // namespace
