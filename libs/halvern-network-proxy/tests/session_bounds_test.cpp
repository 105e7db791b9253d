// What one HTTP session holds and how it ends: framing lines and trailer sections bounded in
// both directions, the request limit ending a connection gracefully, an authority of exactly
// one host and one port on every path, and one Content-Length for a list of equal values.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "halvern_network_proxy_testing/origin.hpp"
#include "http_session.hpp"
#include "support/session.hpp"

namespace {

using halvern_network_proxy::GatewayError;
using halvern_network_proxy::http::error_response;
using halvern_test::bytes;
using halvern_test::Origin;
using halvern_test::PeerSocket;
using halvern_test::port_bytes;
using halvern_test::SessionTest;
using halvern_test::socks_reply;
using Kind = GatewayError::Kind;
using Result = std::expected<void, GatewayError>;

// Far more than the gateway may hold of one connection (its buffers, the limit of 32 KiB and
// the socket buffers between): a gateway that buffered while it waited would read all of it.
constexpr std::size_t kEndless = 64U << 20;
constexpr std::size_t kMostTheGatewayMayTake = 16U << 20;

// Sends `start`, then `filler` over and over until `kEndless` bytes went out or the peer stops
// taking them (a peer that neither reads nor closes fails the send after ten seconds); how many
// bytes went out.
std::size_t send_endlessly(int fd, const std::string& start, const std::string& filler) {
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string block;
    while (block.size() < 65'536) {
        block += filler;
    }
    std::size_t sent = 0;
    const auto send_all = [&](const std::string& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t count =
                ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (count <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(count);
            sent += static_cast<std::size_t>(count);
        }
        return true;
    };
    if (send_all(start)) {
        while (sent < kEndless && send_all(block)) {
        }
    }
    return sent;
}

// A chunked body that never ends its framing: a chunk-size line with its extension, a
// chunk-size line of digits, or a trailer section, each with no end in sight.
struct Unending {
    const char* label;
    std::string start;
    std::string filler;
};

const Unending kUnending[] = {
    {"chunk extension", "5;a=", "x"},
    {"chunk size digits", "", "0"},
    {"trailer field", "0\r\nX-Trailer: ", "x"},
    {"trailer fields", "0\r\n", "X-T: t\r\n"},
};

std::string host_of(const Origin& origin) {
    return "127.0.0.1:" + std::to_string(origin.port());
}

TEST_F(SessionTest, ARequestFramingLineOverTheLimitIsRefused) {
    // The origin reads what comes and never answers: only the bound can end the request before
    // the response-header limit.
    config_.response_header_timeout = halvern_text::Duration::from_secs(600);
    Origin origin([](PeerSocket& peer) { peer.receive_all(); });
    for (const Unending& entry : kUnending) {
        SCOPED_TRACE(entry.label);
        auto connection = open();
        std::size_t sent = 0;
        std::thread client([&] {
            sent = send_endlessly(connection.host.fd(),
                                  "POST http://" + host_of(origin) +
                                      "/ HTTP/1.1\r\nHost: " + host_of(origin) +
                                      "\r\nTransfer-Encoding: chunked\r\n\r\n" + entry.start,
                                  entry.filler);
        });
        EXPECT_EQ(connection.host.receive_all(),
                  error_response(400, "invalid proxy request\n", false));
        client.join();
        EXPECT_LT(sent, kMostTheGatewayMayTake);
        const Result result = connection.result.get();
        EXPECT_TRUE(result.has_value()) << result.error().message();
    }
}

TEST_F(SessionTest, AnOriginsFramingLineOverTheLimitEndsTheExchange) {
    // The head and the first chunk reach the client; the line the origin never ends does not,
    // and the exchange ends with the client connection.
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const Unending& entry : kUnending) {
        SCOPED_TRACE(entry.label);
        std::promise<std::size_t> origin_sent;
        auto sent = origin_sent.get_future();
        Origin origin([&](PeerSocket& peer) {
            peer.receive_until("\r\n\r\n");
            origin_sent.set_value(
                send_endlessly(peer.fd(), head + "5\r\nhello\r\n" + entry.start, entry.filler));
        });
        auto connection = open();
        connection.host.send("GET http://" + host_of(origin) +
                             "/ HTTP/1.1\r\nHost: " + host_of(origin) + "\r\n\r\n");
        EXPECT_EQ(connection.host.receive_all(),
                  "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n");
        const Result result = connection.result.get();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "HTTP proxy connection failed: header limit exceeded");
        // The origin is cut off once the gateway lets the exchange go.
        ASSERT_EQ(sent.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_LT(sent.get(), kMostTheGatewayMayTake);
    }
}

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST_F(SessionTest, TheLastAllowedAnswerEndsTheConnection) {
    auto received = std::make_shared<std::string>();
    Origin origin(Origin::reply_with(kOk, received));
    const std::string request =
        "GET http://" + host_of(origin) + "/ HTTP/1.1\r\nHost: " + host_of(origin) + "\r\n\r\n";

    // 70 requests sent at once: 64 answered, the last of them saying the connection ends, and
    // the one sent anyway behind it told why it is not served.
    std::string pipelined_requests;
    for (int i = 0; i < 70; ++i) {
        pipelined_requests += request;
    }
    std::string expected;
    for (int i = 1; i < 64; ++i) {
        expected += kOk;
    }
    expected += "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nconnection: close\r\n\r\nok" +
                error_response(429, "request limit exceeded\n", true);
    auto pipelined = open();
    pipelined.host.send(pipelined_requests);
    EXPECT_EQ(pipelined.host.receive_all(), expected);
    EXPECT_TRUE(pipelined.result.get().has_value());

    // A client that takes a new connection when told to gets all 70 answers, on two.
    int answered = 0;
    int connections = 0;
    while (answered < 70 && connections < 3) {
        auto connection = open();
        ++connections;
        bool closing = false;
        while (!closing && answered < 70) {
            connection.host.send(request);
            const std::string head = connection.host.receive_until("\r\n\r\n");
            ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
            ASSERT_EQ(connection.host.receive(2), "ok");
            ++answered;
            closing = head.find("\r\nconnection: close\r\n") != std::string::npos;
        }
        EXPECT_EQ(closing, answered == 64);
        connection.host.shutdown_send();
        EXPECT_EQ(connection.host.receive_all(), "");
        EXPECT_TRUE(connection.result.get().has_value());
    }
    EXPECT_EQ(answered, 70);
    EXPECT_EQ(connections, 2);
}

TEST_F(SessionTest, EveryPathTakesExactlyOneHostAndOnePort) {
    // Refused before any name is judged: a port that is not a number from 1 to 65535 never
    // becomes the default, and brackets hold only IPv6 literals.
    const std::string refused = error_response(400, "invalid proxy request\n", false);
    for (const std::string authority :
         {"a.test:99999", "a.test:65616", "a.test:18o8o", "a.test:-1", "[a.test]:80"}) {
        SCOPED_TRACE(authority);
        auto forwarded = open();
        forwarded.host.send("GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority +
                            "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(forwarded.host.receive_all(), refused);
        forwarded.result.get();
        auto tunnelled = open();
        tunnelled.host.send("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                            "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(tunnelled.host.receive_all(), refused);
        tunnelled.result.get();
    }
    const std::string name = "[a.test]";
    auto socks = open();
    socks.host.send(bytes({5, 1, 0}) + bytes({5, 1, 0, 3, static_cast<int>(name.size())}) + name +
                    port_bytes(80));
    EXPECT_EQ(socks.host.receive_all(), bytes({5, 0}) + socks_reply(1));
    EXPECT_EQ(socks.result.get().error().kind(), Kind::InvalidAuthority);
    EXPECT_EQ(policy_->name_calls, 0);
    EXPECT_EQ(resolver_->calls, 0);
}

TEST_F(SessionTest, AListOfEqualLengthsGoesOnAsOneValue) {
    const struct {
        const char* label;
        std::string request_length;
        std::string response_length;
    } cases[] = {
        {"a list in one field", "Content-Length: 5, 5\r\n", "Content-Length: 2,2\r\n"},
        {"the field twice", "Content-Length: 5\r\nContent-Length: 5\r\n",
         "Content-Length: 2\r\nContent-Length: 2\r\n"},
        {"leading zeros", "Content-Length: 005\r\n", "Content-Length: 02\r\n"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        auto received = std::make_shared<std::string>();
        Origin origin([&entry, received](PeerSocket& peer) {
            *received = peer.receive_until("\r\n\r\n");
            *received += peer.receive(5);
            peer.send("HTTP/1.1 200 OK\r\n" + entry.response_length + "\r\nok");
        });
        auto connection = open();
        connection.host.send("POST http://" + host_of(origin) +
                             "/ HTTP/1.1\r\nHost: " + host_of(origin) + "\r\n" +
                             entry.request_length + "Connection: close\r\n\r\nhello");
        EXPECT_EQ(connection.host.receive_all(), kOk);
        EXPECT_TRUE(connection.result.get().has_value());
        // The one length is set after the Host is rebuilt.
        EXPECT_EQ(*received, "POST / HTTP/1.1\r\nHost: " + host_of(origin) +
                                 "\r\nContent-Length: 5\r\n\r\nhello");
    }

    // Unequal values stay refused.
    auto unequal = open();
    unequal.host.send(
        "POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\nContent-Length: 5, 6\r\n\r\n");
    EXPECT_EQ(unequal.host.receive_all(), error_response(400, "invalid proxy request\n", true));
    EXPECT_EQ(resolver_->calls, 0);
}

}  // namespace
