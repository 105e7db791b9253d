// Forwarded requests over both kinds of upstream stream: the io_uring one and Asio's socket,
// which a kernel without io_uring gets. Both must give the client the same transcript.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>

#include "entry.hpp"
#include "halvern_network_proxy_testing/loopback.hpp"
#include "halvern_network_proxy_testing/origin.hpp"
#include "http_session.hpp"
#include "support/fakes.hpp"
#include "support/threaded.hpp"
#include "uring.hpp"

namespace {

namespace proxy = halvern_network_proxy;
using halvern_test::LoopbackSocket;
using halvern_test::Origin;
using halvern_test::PeerSocket;
using Result = std::expected<void, proxy::GatewayError>;

struct Connection {
    PeerSocket host;
    std::future<Result> result;
};

// A gateway on a context of its own, with or without the ring. The context is declared last,
// so it is torn down first, while the origin that its requests wait on is still there.
class Gateway {
  public:
    explicit Gateway(bool ring) {
        config_.connect_timeout = halvern_text::Duration::from_millis(300);
        config_.response_header_timeout = halvern_text::Duration::from_millis(300);
        if (!ring) {
            proxy::uring::Ring::refuse(runtime_->context);
        }
        gateway_ = proxy::NetworkGateway::with_resolver(resolver_, policy_, config_).value();
    }

    Connection open() {
        auto pair = proxy::streams::make_ingress_pair(runtime_->context).value();
        PeerSocket host(pair.first.release());
        ::fcntl(host.fd(), F_SETFL, ::fcntl(host.fd(), F_GETFL) & ~O_NONBLOCK);
        const auto key = gateway_->ingress_key().preamble();
        host.send(std::string(key.begin(), key.end()));
        auto result = runtime_->spawn(
            proxy::gateway::serve_connection(gateway_->inner(), std::move(pair.second)));
        return Connection{std::move(host), std::move(result)};
    }

    void tear_down() { runtime_.reset(); }

  private:
    std::shared_ptr<halvern_test::FakeResolver> resolver_ =
        std::make_shared<halvern_test::FakeResolver>();
    std::shared_ptr<halvern_test::FakePolicy> policy_ =
        std::make_shared<halvern_test::FakePolicy>();
    proxy::config::GatewayConfig config_;
    std::optional<proxy::NetworkGateway> gateway_;
    std::unique_ptr<halvern_test::ThreadedContext> runtime_ =
        std::make_unique<halvern_test::ThreadedContext>();
};

class UpstreamPathTest : public testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Streams, UpstreamPathTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Ring" : "AsioSocket";
                         });

TEST_P(UpstreamPathTest, TranscriptsAreTheSameOnEitherStream) {
    const std::string created = "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok";
    const std::string early = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n";
    const struct {
        const char* label;
        const char* method;
        // What the client sends after the request line and Host field.
        std::string rest;
        // The origin reads up to this before it answers; empty: it answers nothing.
        std::string origin_reads;
        std::string origin_answers;
        std::string client_gets;
    } cases[] = {
        {"a bodiless request", "GET", "Connection: close\r\n\r\n", "\r\n\r\n", created, created},
        {"a chunked body, re-framed chunk for chunk", "POST",
         "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n",
         "0\r\n\r\n", created, created},
        {"a body of known length", "POST", "Content-Length: 5\r\nConnection: close\r\n\r\nhello",
         "hello", created, created},
        {"an early final answer stops the body", "POST",
         "Content-Length: 100000\r\n\r\n" + std::string(1000, 'x'), "\r\n\r\n", early,
         "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nconnection: close\r\n\r\n"},
        {"no answer in time", "GET", "Connection: close\r\n\r\n", "", "",
         proxy::http::error_response(504, "upstream timed out\n", false)},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        auto received = std::make_shared<std::string>();
        // The origin reads on until the gateway closes: an origin that closed with body bytes
        // unread would reset the connection under its own answer.
        Origin origin([&entry, received](PeerSocket& peer) {
            if (!entry.origin_reads.empty()) {
                *received = peer.receive_until(entry.origin_reads);
                peer.send(entry.origin_answers);
            }
            peer.receive_all();
        });
        Gateway gateway(GetParam());
        const std::string host = "127.0.0.1:" + std::to_string(origin.port());
        auto connection = gateway.open();
        const std::string method = entry.method;
        connection.host.send(method + " http://" + host + "/x HTTP/1.1\r\nHost: " + host + "\r\n" +
                             entry.rest);
        EXPECT_EQ(connection.host.receive(entry.client_gets.size()), entry.client_gets);
        connection.host.shutdown_send();
        connection.result.get();
        EXPECT_TRUE(received->empty() || received->starts_with(method + " /x HTTP/1.1\r\n"))
            << *received;
    }
}

TEST_P(UpstreamPathTest, EveryRequestOfAConnectionGetsItsOwnUpstreamConnection) {
    Origin origin([](PeerSocket& peer) {
        peer.receive_until("\r\n\r\n");
        peer.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    Gateway gateway(GetParam());
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    const std::string request = "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    auto connection = gateway.open();
    for (int i = 0; i < 3; ++i) {
        connection.host.send(request);
        EXPECT_EQ(connection.host.receive(reply.size()), reply) << "request " << i;
    }
    connection.host.shutdown_send();
    EXPECT_TRUE(connection.result.get().has_value());
    EXPECT_EQ(origin.accepted(), 3);
}

TEST_P(UpstreamPathTest, AnAddressThatRefusesIsAnUpstreamFailure) {
    LoopbackSocket refusing(LoopbackSocket::Behaviour::Refuses);
    Gateway gateway(GetParam());
    const std::string host = "127.0.0.1:" + std::to_string(refusing.port());
    auto connection = gateway.open();
    connection.host.send("GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    const std::string expected = proxy::http::error_response(502, "upstream failed\n", false);
    EXPECT_EQ(connection.host.receive(expected.size()), expected);
    connection.host.shutdown_send();
    connection.result.get();
}

// The context goes while a request waits for its answer: the kernel must be done with the
// request's buffers before the waiting coroutine is destroyed, and the upstream connection
// is closed (the origin sees its end).
TEST_P(UpstreamPathTest, TearingTheContextDownMidRequestClosesTheUpstream) {
    std::promise<void> reached;
    std::promise<void> closed;
    Origin origin([&](PeerSocket& peer) {
        peer.receive_until("\r\n\r\n");
        reached.set_value();
        peer.receive_all();
        closed.set_value();
    });
    Gateway gateway(GetParam());
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    auto connection = gateway.open();
    connection.host.send("GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    reached.get_future().wait();
    gateway.tear_down();
    EXPECT_EQ(closed.get_future().wait_for(std::chrono::seconds(3)), std::future_status::ready);
}

}  // namespace
