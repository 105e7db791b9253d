// Whole ingress connections: the preamble, SOCKS5 transcripts and the HTTP proxy's replies.
#include "support/session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <future>
#include <thread>

#include "halvern_network_proxy_testing/origin.hpp"
#include "http_session.hpp"

namespace {

using halvern_network_proxy::ConnectionDecision;
using halvern_network_proxy::GatewayError;
using halvern_network_proxy::NameDecision;
using halvern_network_proxy::NetworkGateway;
using halvern_network_proxy::config::GatewayConfig;
using halvern_sys::IoError;
using halvern_test::bytes;
using halvern_test::FakePolicy;
using halvern_test::FakeResolver;
using halvern_test::LoopbackSocket;
using halvern_test::Origin;
using halvern_test::PeerSocket;
using halvern_test::port_bytes;
using halvern_test::SessionTest;
using halvern_test::socks_reply;
using halvern_text::Duration;
using Kind = GatewayError::Kind;
using Result = std::expected<void, GatewayError>;

// A first message of 37 bytes is judged as soon as it is complete and fails authentication, while
// 36 bytes leave the session waiting for one more until the handshake limit ends it. Together the
// two cases pin the preamble's length at exactly 37. The client must read nothing in reply to a
// bad preamble, so it learns nothing about what is listening.
TEST_F(SessionTest, PreambleFailuresWriteNothing) {
    auto wrong = open(std::string(37, 'x'));
    EXPECT_EQ(wrong.result.get().error().kind(), Kind::AuthenticationFailed);
    EXPECT_EQ(wrong.host.receive_all(), "");

    // The gateway is dropped right after the setting changes, so that the sessions opened below
    // run under the 50 ms limit and not under the one the first session had.
    config_.handshake_timeout = Duration::from_millis(50);
    gateway_.reset();
    auto short_by_one = open(std::string(36, 'x'));
    EXPECT_EQ(short_by_one.result.get().error().kind(), Kind::HandshakeTimedOut);

    // This session gets past the preamble, as the error text shows, and the client then ends its
    // side before sending a first protocol byte. That is reported at once as an I/O failure with
    // its own message, distinct from the timeout a silent client gets.
    auto ended = open();
    ended.host.shutdown_send();
    EXPECT_EQ(ended.result.get().error().message(),
              "gateway stream I/O failed: authenticated ingress closed before protocol "
              "negotiation");
    EXPECT_EQ(ended.host.receive_all(), "");

    // Neither a byte nor an end of stream arrives here, so the handshake limit has to cover the
    // wait for the first protocol byte as well as the preamble itself.
    auto silent = open();
    EXPECT_EQ(silent.result.get().error().kind(), Kind::HandshakeTimedOut);
}

// With one permit, the second session must fail at once with ConnectionLimitReached. Were it
// queued instead, its result would not be ready while the first client stays connected, and the
// get() on it would block.
TEST_F(SessionTest, PermitsAreTakenWithoutWaiting) {
    config_.max_concurrent_connections = 1;
    auto first = open();
    auto second = open();
    EXPECT_EQ(second.result.get().error().kind(), Kind::ConnectionLimitReached);
    first.host.close();
    // Closing the client socket does not by itself mean that the session has returned. Waiting for
    // its result first keeps the third connection from being opened while the first is still
    // winding down and may hold the one permit.
    first.result.get();
    auto third = open();
    third.host.send(bytes({4}));
    third.host.shutdown_send();
    third.result.get();
}

TEST_F(SessionTest, SocksConnectRelaysDataSentWithTheRequest) {
    Origin origin(Origin::echo);
    auto connection = open();
    // Greeting, request and payload go out in one send, so the gateway may read "ping" together
    // with the handshake. Those bytes belong to the tunnel and must be relayed after the reply,
    // not dropped with the handshake buffer. The greeting offers two methods, 2 and then 0.
    connection.host.send(bytes({5, 2, 2, 0}) + bytes({5, 1, 0, 1, 127, 0, 0, 1}) +
                         port_bytes(origin.port()) + "ping");
    // Method 0, no authentication, is chosen although the client listed it second: the order of
    // the offer does not matter as long as 0 is in it.
    EXPECT_EQ(connection.host.receive(2), bytes({5, 0}));
    // A reply with an IPv4 address is 10 bytes: version, code, reserved byte and address type,
    // then 4 bytes of address and 2 of port. Reading exactly that many leaves the echoed payload
    // for the next check.
    EXPECT_EQ(connection.host.receive(10), socks_reply(0));
    EXPECT_EQ(connection.host.receive(4), "ping");
    connection.host.shutdown_send();
    EXPECT_TRUE(connection.result.get().has_value());
}

TEST_F(SessionTest, SocksRefusalsAndReplyCodes) {
    LoopbackSocket refusing(LoopbackSocket::Behaviour::Refuses);
    LoopbackSocket silent(LoopbackSocket::Behaviour::Silent, 2);
    const std::string greeting = bytes({5, 1, 0});
    const auto connect_to = [](std::initializer_list<int> address, std::uint16_t port) {
        return bytes({5, 1, 0, 1}) + bytes(address) + port_bytes(port);
    };
    // The domain form of a SOCKS5 address puts one length byte before the name, so a name passed
    // here must be at most 255 bytes. The cast is needed because a size_t inside a braced list of
    // int would be a narrowing error.
    const auto named = [](const std::string& name, std::uint16_t port) {
        return bytes({5, 1, 0, 3, static_cast<int>(name.size())}) + name + port_bytes(port);
    };
    struct Case {
        const char* label;
        std::string sent;
        std::string expected;
        Kind kind;
    };
    // The rows also fix the order of the checks. A bind request that stops after its four header
    // bytes is still refused, so no address is awaited, and command 3 with the unknown address
    // type 9 gets code 7 for the command, not 8 for the type. An empty or non-UTF-8 name ends the
    // session after the method choice, with no reply code at all.
    const std::vector<Case> cases = {
        {"no acceptable method", bytes({5, 1, 2}), bytes({5, 0xff}), Kind::InvalidSocksRequest},
        {"bind", greeting + bytes({5, 2, 0, 1}), bytes({5, 0}) + socks_reply(7),
         Kind::InvalidSocksRequest},
        {"udp associate, any address type", greeting + bytes({5, 3, 0, 9}),
         bytes({5, 0}) + socks_reply(7), Kind::InvalidSocksRequest},
        {"address type 5", greeting + bytes({5, 1, 0, 5}), bytes({5, 0}) + socks_reply(8),
         Kind::InvalidSocksRequest},
        {"reserved byte", greeting + bytes({5, 1, 1, 1}), bytes({5, 0}) + socks_reply(1),
         Kind::InvalidSocksRequest},
        {"empty domain", greeting + bytes({5, 1, 0, 3, 0}), bytes({5, 0}),
         Kind::InvalidSocksRequest},
        {"domain not UTF-8", greeting + bytes({5, 1, 0, 3, 1, 0xff, 0, 80}), bytes({5, 0}),
         Kind::InvalidSocksRequest},
        {"port 0", greeting + connect_to({127, 0, 0, 1}, 0), bytes({5, 0}) + socks_reply(1),
         Kind::InvalidAuthority},
        {"refused", greeting + connect_to({127, 0, 0, 1}, refusing.port()),
         bytes({5, 0}) + socks_reply(5), Kind::ConnectFailed},
        {"timed out", greeting + connect_to({127, 0, 0, 2}, silent.port()),
         bytes({5, 0}) + socks_reply(6), Kind::ConnectTimedOut},
        {"unresolvable", greeting + named("nowhere.test", 80), bytes({5, 0}) + socks_reply(4),
         Kind::DnsFailed},
    };
    // The failing answer serves the "unresolvable" row. The other rows give an IPv4 address or are
    // refused before a name could be looked up, so they do not depend on it.
    resolver_->answer = std::unexpected(IoError::other("Domain name not found"));
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        auto connection = open();
        connection.host.send(entry.sent);
        // The result is taken before the reply is read. This cannot deadlock: the longest expected
        // output is 12 bytes, 2 for the method and 10 for the reply, which the socket buffer holds
        // without a reader.
        const Result result = connection.result.get();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), entry.kind) << result.error().message();
        EXPECT_EQ(connection.host.receive_all(), entry.expected);
    }

    // A name the policy denies is answered with code 2, and the error carries the host and port as
    // the client gave them.
    policy_->name = [](std::string_view) { return NameDecision::Deny; };
    auto denied = open();
    denied.host.send(greeting + named("denied.test", 443));
    EXPECT_EQ(denied.result.get().error().message(),
              "effective network policy denied denied.test:443");
    EXPECT_EQ(denied.host.receive_all(), bytes({5, 0}) + socks_reply(2));
    // The one lookup is that of "nowhere.test" in the table. A second would mean that the denied
    // name had been resolved before the policy was asked, which would let a forbidden name leak
    // into DNS.
    EXPECT_EQ(resolver_->calls, 1);
}

// A zoned IPv6 literal is an address on every road (CONNECT, an absolute URI, a SOCKS5 name):
// it is judged by its address and never handed to the resolver.
TEST_F(SessionTest, AZonedLiteralIsJudgedAsAnAddressOnEveryRoad) {
    // The address is denied so that the outcome is visible without a real connection: a 403 or
    // reply code 2 can come about only if the literal was put to the policy as an address.
    policy_->address_decisions[0] = ConnectionDecision::Kind::Denied;
    const std::string denied =
        halvern_network_proxy::http::error_response(403, "destination denied\n", false);
    // A zone that selects no interface is a bad request on every road, judged by nobody.
    const std::string bad_request =
        halvern_network_proxy::http::error_response(400, "invalid proxy request\n", false);
    const auto socks_name = [](const std::string& host) {
        return bytes({5, 1, 0}) + bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + host +
               port_bytes(80);
    };
    // The same literal is spelled in two ways. In a URI or a CONNECT authority the percent sign
    // before the zone has to be escaped as %25, while a SOCKS5 name is raw bytes and carries a
    // plain percent sign. Both spellings must lead to the same verdict.
    const struct {
        const char* label;
        std::string sent;
        std::string expected;
    } cases[] = {
        {"CONNECT", "CONNECT [fe80::1%25lo]:80 HTTP/1.1\r\nHost: [fe80::1%25lo]:80\r\n\r\n",
         denied},
        {"absolute URI", "GET http://[fe80::1%25lo]/ HTTP/1.1\r\nHost: [fe80::1%25lo]\r\n\r\n",
         denied},
        {"SOCKS5 name", socks_name("fe80::1%lo"), bytes({5, 0}) + socks_reply(2)},
        {"CONNECT, no such interface",
         "CONNECT [fe80::1%25no-such-if]:80 HTTP/1.1\r\nHost: [fe80::1%25no-such-if]:80\r\n\r\n",
         bad_request},
        {"absolute URI, no such interface",
         "GET http://[fe80::1%25no-such-if]/ HTTP/1.1\r\nHost: [fe80::1%25no-such-if]\r\n\r\n",
         bad_request},
        {"SOCKS5 name, no such interface", socks_name("fe80::1%no-such-if"),
         bytes({5, 0}) + socks_reply(1)},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        auto connection = open();
        connection.host.send(entry.sent);
        // The HTTP refusals expected here do not announce a close, so the session may go on
        // waiting for another request. Reading exactly the expected number of bytes avoids waiting
        // for that end, and the shutdown that follows lets the session finish.
        EXPECT_EQ(connection.host.receive(entry.expected.size()), entry.expected);
        connection.host.shutdown_send();
        connection.result.get();
    }
    EXPECT_EQ(resolver_->calls, 0);
    // Three of the six rows name the interface "lo" and reach the policy once each. The three with
    // an unknown interface are refused earlier, so a count of 6 would mean that a literal with an
    // unusable zone had been judged after all.
    EXPECT_EQ(policy_->address_calls, 3);
}

// The handshake limit does not end with the method choice: a client that greets and then sends no
// request is still cut off. It has the two bytes of the method reply by then and gets no reply
// code for the timeout.
TEST_F(SessionTest, SocksHandshakeTimeoutCoversTheRequest) {
    config_.handshake_timeout = Duration::from_millis(50);
    auto connection = open();
    connection.host.send(bytes({5, 1, 0}));
    EXPECT_EQ(connection.result.get().error().kind(), Kind::HandshakeTimedOut);
    EXPECT_EQ(connection.host.receive_all(), bytes({5, 0}));
}

TEST_F(SessionTest, OwnHttpRepliesAndTheRequestLimit) {
    // Refused requests use up the limit too. The two 400 answers are requests one and two, the 403
    // is the third and so the last allowed, and it carries the close. The fourth gets 429.
    config_.max_requests_per_connection = 3;
    policy_->name = [](std::string_view host) {
        return host == "denied.test" ? NameDecision::Deny : NameDecision::Allow;
    };
    auto connection = open();
    connection.host.send(
        "GET /origin-form HTTP/1.1\r\nHost: a.test\r\n\r\n"
        "GET https://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n"
        "GET http://denied.test/ HTTP/1.1\r\nHost: denied.test\r\n\r\n"
        "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n");
    // The last allowed answer says the connection ends; the request the client sent anyway
    // still hears why it is not served.
    const std::string expected =
        halvern_network_proxy::http::error_response(400, "invalid proxy request\n", false) +
        halvern_network_proxy::http::error_response(400, "invalid proxy request\n", false) +
        halvern_network_proxy::http::error_response(403, "destination denied\n", true) +
        "HTTP/1.1 429 Too Many Requests\r\ncontent-length: 23\r\nconnection: close\r\n\r\n"
        "request limit exceeded\n";
    // The 429 answer is written out in full where the others come from error_response, which pins
    // the field names, their order and the length: 22 characters of text and the newline make 23.
    EXPECT_EQ(connection.host.receive_all(), expected);
    EXPECT_TRUE(connection.result.get().has_value());
    // The only request for a.test that is well formed for forwarding is the fourth, and the limit
    // stops it before its name is looked up.
    EXPECT_EQ(resolver_->calls, 0);
}

TEST_F(SessionTest, RequestsThatCannotBeFramedAreRefusedAndTheConnectionClosed) {
    // What follows such a head can never be told apart from a next request, so every row is
    // answered once, with "connection: close", and nothing reaches an upstream.
    const std::string bad_request =
        halvern_network_proxy::http::error_response(400, "invalid proxy request\n", true);
    // The head is left open, without its blank line, so that each row can add the field under test
    // and then end the head itself.
    const std::string start = "POST http://a.test/ HTTP/1.1\r\nHost: a.test\r\n";
    // A complete and valid request placed behind some of the faulty ones. If the gateway went on
    // parsing after its refusal, this would draw a second answer and the comparison of the whole
    // output would fail.
    const std::string next = "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n";
    const struct {
        const char* label;
        std::string sent;
        std::string reply;
        // Tells how the session ends, not what the client sees. Where the head itself cannot be
        // parsed the session returns an error; where the head parses and its transfer coding is
        // then refused, the session counts as ended normally. The client gets an answer and a
        // close in both cases.
        bool succeeds;
    } cases[] = {
        {"bad request line", "GET\r\n\r\n", bad_request, false},
        {"HTTP/2.0", "GET http://a.test/ HTTP/2.0\r\nHost: a.test\r\n\r\n", bad_request, false},
        {"field without a colon", start + "X-Broken\r\n\r\n", bad_request, false},
        {"field over the limit", start + "X-Big: " + std::string(40'000, 'b') + "\r\n\r\n",
         halvern_network_proxy::http::error_response(431, "request header too large\n", true),
         false},
        {"bad content-length", start + "Content-Length: 1x\r\n\r\n", bad_request, false},
        {"two content-lengths", start + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         bad_request, false},
        {"content-length with chunked",
         start + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", bad_request, false},
        {"gzip coding", start + "Transfer-Encoding: gzip\r\n\r\n" + next, bad_request, true},
        {"gzip before chunked",
         start + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         bad_request, true},
        {"chunked twice", start + "Transfer-Encoding: chunked, chunked\r\n\r\n" + next, bad_request,
         true},
        // HTTP/1.0 has no transfer coding: its framing is faulty, whatever the coding says.
        {"chunked in HTTP/1.0",
         "POST http://a.test/ HTTP/1.0\r\nHost: a.test\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\n\r\n" +
             next,
         bad_request, true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        auto connection = open();
        connection.host.send(entry.sent);
        // Reading to the end checks two things at once: that the gateway closes by itself, since
        // the client never ends its side, and that exactly one answer was written.
        EXPECT_EQ(connection.host.receive_all(), entry.reply);
        EXPECT_EQ(connection.result.get().has_value(), entry.succeeds);
    }
    EXPECT_EQ(resolver_->calls, 0);
}

TEST_F(SessionTest, AStalledRequestBodyGetsTheResponseHeaderTimeOut) {
    // The idle period is far beyond the test's receive limit: only the response-header limit,
    // running however far the body has got, can end the wait.
    config_.relay_idle_timeout = Duration::from_secs(600);
    Origin origin([](PeerSocket& peer) { peer.receive(1'000'000); });
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    auto connection = open();
    // The head promises 100 bytes and only 9 follow, so the body stays 91 bytes short for good.
    // The origin does not answer either, which leaves the exchange with nothing but a time limit
    // to end it.
    connection.host.send("POST http://" + host + "/ HTTP/1.1\r\nHost: " + host +
                         "\r\nContent-Length: 100\r\n\r\nonly part");
    EXPECT_EQ(connection.host.receive_all(),
              halvern_network_proxy::http::error_response(504, "upstream timed out\n", false));
    // An upstream that times out is a failure of one exchange. The client got a proper answer for
    // it, so the session itself reports success.
    EXPECT_TRUE(connection.result.get().has_value());
}

TEST_F(SessionTest, ForwardRewritesTheRequestAndDropsHopByHopFields) {
    auto received = std::make_shared<std::string>();
    // The response tests the same rule in the other direction. Keep-Alive and Connection are
    // dropped as fields of this hop, and X-Gone goes because Connection names it, although the
    // letter case differs. X-Kept shows that an unlisted field passes.
    Origin origin(Origin::reply_with(
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nKeep-Alive: timeout=5\r\nConnection: x-gone\r\n"
        "X-Gone: 1\r\nX-Kept: 2\r\n\r\nhello",
        received));
    const std::string port = std::to_string(origin.port());
    auto connection = open();
    connection.host.send("GET http://127.0.0.1:" + port +
                         "/path?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                         "\r\nProxy-Authorization: secret\r\nTE: trailers\r\nConnection: close, "
                         "x-private\r\nX-Private: p\r\nAccept: */*\r\n\r\n");
    const std::string reply = connection.host.receive_all();
    EXPECT_TRUE(connection.result.get().has_value());
    // Of the client's fields only Accept is left as it came. Proxy-Authorization, TE and
    // Connection are dropped, X-Private goes because Connection names it, and the target is cut
    // down to path and query. Host stands last because it is written anew after the others. Proxy
    // credentials must not reach an origin.
    EXPECT_EQ(*received,
              "GET /path?q=1 HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1:" + port + "\r\n\r\n");
    EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Kept: 2\r\n\r\nhello");
}

TEST_F(SessionTest, ForwardFailures) {
    // The texts tell apart how far the response got. A head that was read but holds an unusable
    // status or Connection value is an "invalid upstream response"; a head of over 40,000 bytes,
    // past the 32 KiB limit, cannot be read at all and counts as "upstream failed"; no head in
    // time is a 504.
    const struct {
        const char* label;
        std::string response;
        std::string expected;
    } cases[] = {
        {"invalid Connection value from the origin",
         "HTTP/1.1 200 OK\r\nConnection: \x80\r\nContent-Length: 0\r\n\r\n",
         halvern_network_proxy::http::error_response(502, "invalid upstream response\n", false)},
        {"a status below 100 from the origin", "HTTP/1.1 007 X\r\nContent-Length: 2\r\n\r\nok",
         halvern_network_proxy::http::error_response(502, "invalid upstream response\n", false)},
        {"oversized response head",
         "HTTP/1.1 200 OK\r\nX-Big: " + std::string(40'000, 'b') + "\r\n\r\n",
         halvern_network_proxy::http::error_response(502, "upstream failed\n", false)},
        {"no response head in time", "",
         halvern_network_proxy::http::error_response(504, "upstream timed out\n", false)},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        auto received = std::make_shared<std::string>();
        // An empty response in the table stands for an origin that takes the request and stays
        // silent. It asks for far more bytes than will come, so it keeps its connection open until
        // the gateway gives up.
        Origin origin(entry.response.empty()
                          ? Origin::Handler([](PeerSocket& peer) { peer.receive(1'000'000); })
                          : Origin::reply_with(entry.response, received));
        const std::string port = std::to_string(origin.port());
        auto connection = open();
        // The absolute target has no path here, not even a slash, and has to be accepted in that
        // form for the request to reach the origin at all.
        connection.host.send("GET http://127.0.0.1:" + port +
                             " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n");
        EXPECT_EQ(connection.host.receive(entry.expected.size()), entry.expected);
        connection.host.shutdown_send();
        connection.result.get();
    }
}

TEST_F(SessionTest, ConnectTunnelsAndSendsLeftoverBytesFirst) {
    Origin origin(Origin::echo);
    const std::string target = "127.0.0.1:" + std::to_string(origin.port());
    auto refused = open();
    // This CONNECT differs from the accepted one below in two points: it has no Host field, and it
    // writes its length as 00 instead of 0.
    refused.host.send("CONNECT " + target + " HTTP/1.1\r\nContent-Length: 00\r\n\r\n");
    EXPECT_EQ(refused.host.receive_all(),
              halvern_network_proxy::http::error_response(400, "invalid proxy request\n", false));
    refused.result.get();

    auto connection = open();
    // The client does not wait for the 200 before it sends "early", so these bytes can arrive in
    // the same read as the head. They are tunnel data and must go to the origin ahead of anything
    // read later.
    connection.host.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                         "\r\nContent-Length: 0\r\n\r\nearly");
    // The success line and its blank line are 19 bytes, with no fields between them. The 5 after
    // them are the echo, which shows that the tunnel starts directly behind the head.
    EXPECT_EQ(connection.host.receive(19 + 5), "HTTP/1.1 200 OK\r\n\r\nearly");
    connection.host.send("later");
    EXPECT_EQ(connection.host.receive(5), "later");
    connection.host.shutdown_send();
    EXPECT_TRUE(connection.result.get().has_value());
}

std::string receive_until(const PeerSocket& peer, const std::string& terminator) {
    return peer.receive_until(terminator);
}

// Reads until `terminator` has arrived, keeps what it read and answers with `reply`.
Origin::Handler reply_after(std::string terminator, std::string reply,
                            std::shared_ptr<std::string> received) {
    // The strings are moved into the handler because it runs after this function has returned. The
    // shared pointer is copied, so the handler and the test look at the same received text.
    return
        [terminator = std::move(terminator), reply = std::move(reply), received](PeerSocket& peer) {
            *received = receive_until(peer, terminator);
            // The text is stored before the reply goes out. A test that has read the reply can
            // therefore take the received request as complete.
            peer.send(reply);
        };
}

TEST_F(SessionTest, ForwardedRequestBodiesReachTheOrigin) {
    // The Host field is rebuilt last; a body of unknown length goes out chunked, chunk for chunk
    // as it arrived.
    const struct {
        const char* label;
        std::string framing;
        std::string body;
        // The order of these fields is part of the check. A client's own Content-Length stays in
        // place ahead of the rebuilt Host; one that Connection names is removed and set again, and
        // so comes after Host. The placeholder stands for the origin's address, whose port is
        // known only once the origin runs.
        std::string upstream_fields;
    } cases[] = {
        {"by length", "Content-Length: 5\r\n", "hello", "Content-Length: 5\r\nHost: {}\r\n"},
        {"chunked", "Transfer-Encoding: chunked\r\n", "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n",
         "Host: {}\r\ntransfer-encoding: chunked\r\n"},
        // The framing is the gateway's own: a field that Connection names goes, and the length
        // or the coding is set again from what the parser read. A body that is itself a request
        // stays this request's body.
        {"by a length that Connection names",
         "Content-Length: 65\r\nConnection: content-length\r\n",
         "POST /smuggled HTTP/1.1\r\nHost: secret.test\r\nContent-Length: 0\r\n\r\n",
         "Host: {}\r\nContent-Length: 65\r\n"},
        {"chunked, the coding named by Connection",
         "Transfer-Encoding: chunked\r\nConnection: transfer-encoding\r\n",
         "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n", "Host: {}\r\ntransfer-encoding: chunked\r\n"},
        {"the Host named by Connection", "Content-Length: 5\r\nConnection: host\r\n", "hello",
         "Content-Length: 5\r\nHost: {}\r\n"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        auto received = std::make_shared<std::string>();
        // The body itself is the terminator, so the origin answers only after all of it has
        // arrived. In the row whose body looks like a request, its 65 bytes match the declared
        // length exactly, and the origin must see them as the body of /submit and not as a message
        // of their own.
        Origin origin(
            reply_after(entry.body, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", received));
        const std::string host = "127.0.0.1:" + std::to_string(origin.port());
        auto connection = open();
        connection.host.send("POST http://" + host + "/submit HTTP/1.1\r\nHost: " + host + "\r\n" +
                             entry.framing + "Connection: close\r\n\r\n" + entry.body);
        EXPECT_EQ(connection.host.receive_all(),
                  "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
        EXPECT_TRUE(connection.result.get().has_value());
        std::string fields = entry.upstream_fields;
        fields.replace(fields.find("{}"), 2, host);
        EXPECT_EQ(*received, "POST /submit HTTP/1.1\r\n" + fields + "\r\n" + entry.body);
    }
}

TEST_F(SessionTest, AnEarlyFinalAnswerWinsOverTheRequestBody) {
    // The origin refuses on seeing the head; the client has sent only the start of a 16 MiB
    // body and waits. The answer reaches it at once, with the connection to be closed since
    // the rest of the body is never read.
    const std::string refusal = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\n";
    Origin origin([&refusal](PeerSocket& peer) {
        std::string head;
        char c;
        // The head is read one byte at a time so that nothing of the body is taken with it: the
        // origin truly answers on the head alone.
        while (!head.ends_with("\r\n\r\n") && ::recv(peer.fd(), &c, 1, 0) == 1) {
            head += c;
        }
        peer.send(refusal + "Connection: close\r\n\r\ntoo large");
        peer.receive_all();
    });
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    const struct {
        const char* label;
        std::string expect;
        // The origin never sends a 100, so the interim answer expected with Expect comes from the
        // gateway itself. It stands before the refusal and does not replace it.
        std::string interim;
    } cases[] = {
        {"without Expect", "", ""},
        {"with Expect: 100-continue", "Expect: 100-continue\r\n", "HTTP/1.1 100 Continue\r\n\r\n"},
    };
    // Beyond the test's receive limit: only the early answer can end the wait in time.
    config_.response_header_timeout = Duration::from_secs(600);
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        auto connection = open();
        // The head announces 16,777,216 bytes and 65,536 follow, so 16,711,680 never come. An
        // exchange that had to finish the upload before it read the answer would not end here.
        connection.host.send("POST http://" + host + "/upload HTTP/1.1\r\nHost: " + host +
                             "\r\nContent-Length: 16777216\r\n" + entry.expect + "\r\n" +
                             std::string(65'536, 'x'));
        // The lower-case "connection: close" is the gateway's own field: the origin's Connection
        // is dropped like any field of that hop, and the client is told separately that its
        // connection ends.
        EXPECT_EQ(connection.host.receive_all(),
                  entry.interim + refusal + "connection: close\r\n\r\ntoo large");
        EXPECT_TRUE(connection.result.get().has_value());
    }
}

TEST_F(SessionTest, AnAnswerToAHeadTheOriginDoesNotReadReachesTheClient) {
    // A bodiless request whose head (8 MiB) is far more than the socket buffers between the
    // gateway and an origin that does not read can hold (about 4 MiB here): the origin
    // answers on accepting, reads nothing until the client has that answer, and only then
    // drains. Waiting for the head to go out before reading the answer would stall here.
    const std::string answer =
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 4\r\n";
    std::promise<void> answered;
    // A shared future can be copied, and so can the handler that captures it. A plain future would
    // make the lambda move-only.
    auto drained = answered.get_future().share();
    Origin origin([&answer, drained](PeerSocket& peer) {
        peer.send(answer + "\r\nbusy");
        drained.wait();
        peer.receive_all();
    });
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    // The limit of 16 MiB leaves room for the head of about 8 MiB built below. Under a smaller one
    // the gateway would refuse the request itself and the origin's answer would never be in play.
    config_.http_header_bytes = 16U << 20;
    // Reading 8 MiB of head takes far longer than the fixture's half second on a loaded machine.
    config_.handshake_timeout = Duration::from_secs(60);
    // Beyond the test's receive limit: only the answer can end the wait in time.
    config_.response_header_timeout = Duration::from_secs(600);
    auto connection = open();
    // The send needs a thread of its own, since 8 MiB do not fit into the socket buffers and it
    // blocks until the gateway has read on. The head is split into 256 fields of 32 KiB each
    // because a single field may not be that large.
    std::thread client([&] {
        std::string filler;
        for (int i = 0; i < 256; ++i) {
            filler += "X-Filler-" + std::to_string(i) + ": " + std::string(32'768, 'x') + "\r\n";
        }
        connection.host.send("GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n" +
                             filler + "\r\n");
    });
    // The blank line and "busy" add 6 bytes to the stored head, which ends after its last field.
    EXPECT_EQ(connection.host.receive(answer.size() + 6), answer + "\r\nbusy");
    // The origin starts to drain only now, after the client has the answer. Released any earlier,
    // it could take the whole head first, and the test would pass even if the gateway wrote all of
    // it before reading.
    answered.set_value();
    client.join();
    connection.host.shutdown_send();
    const Result result = connection.result.get();
    EXPECT_TRUE(result.has_value()) << result.error().message();
}

TEST_F(SessionTest, AFieldTooLongToHoldIsRefusedLikeAHeadOverTheLimit) {
    // The head limit allows far more than one field can hold (64 KiB). A request with such a
    // field gets 431 and the close; an origin's response with one is a failed exchange.
    config_.http_header_bytes = 1U << 20;
    // A value of 100,000 bytes lies between the two limits: over the 65,536 one field can hold and
    // well under the 1 MiB set for the whole head. So it is the field size that decides, not the
    // head size.
    const std::string long_value(100'000, 'x');
    auto received = std::make_shared<std::string>();
    Origin origin(Origin::reply_with(
        "HTTP/1.1 200 OK\r\nX-Long: " + long_value + "\r\nContent-Length: 0\r\n\r\n", received));
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());

    auto refused = open();
    refused.host.send("GET http://" + host + "/ HTTP/1.1\r\nHost: " + host +
                      "\r\nX-Long: " + long_value + "\r\n\r\n");
    EXPECT_EQ(refused.host.receive_all(),
              halvern_network_proxy::http::error_response(431, "request header too large\n", true));
    // A head the client sent wrong leaves no sure place to read on from, so it ends the session
    // with an error. The same fault in an origin's response, below, costs only that one exchange,
    // and the session ends successfully.
    EXPECT_EQ(refused.result.get().error().kind(), Kind::HttpConnection);

    auto answered = open();
    answered.host.send("GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    const std::string expected =
        halvern_network_proxy::http::error_response(502, "upstream failed\n", false);
    EXPECT_EQ(answered.host.receive(expected.size()), expected);
    answered.host.shutdown_send();
    EXPECT_TRUE(answered.result.get().has_value());
}

TEST_F(SessionTest, ARequestBodyOverTheBudgetIsAnsweredUpstreamFailed) {
    // A budget of 3 bytes is passed by the 5 of the body. The client sees 502 for this, not the
    // 413 that response_for_error gives for the same kind of error: once a request is being
    // forwarded, a spent budget is reported as an upstream failure.
    config_.relay_byte_limit = 3;
    auto received = std::make_shared<std::string>();
    // The origin answers only once the whole body is there: the budget must end it first.
    Origin origin(reply_after("hello", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", received));
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    auto connection = open();
    connection.host.send("POST http://" + host + "/ HTTP/1.1\r\nHost: " + host +
                         "\r\nContent-Length: 5\r\n\r\nhello");
    const std::string expected =
        halvern_network_proxy::http::error_response(502, "upstream failed\n", false);
    EXPECT_EQ(connection.host.receive(expected.size()), expected);
    connection.host.shutdown_send();
    EXPECT_TRUE(connection.result.get().has_value());
}

TEST_F(SessionTest, EachForwardedRequestHasItsOwnUpstreamConnection) {
    auto received = std::make_shared<std::string>();
    Origin origin(Origin::reply_with("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", received));
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    const std::string request = "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    auto connection = open();
    connection.host.send(request + "\r\n");
    EXPECT_EQ(connection.host.receive(reply.size()), reply);
    // The second request is sent only after the first answer was read in full, on the same client
    // connection. Two accepted connections at the origin then show that the upstream side was not
    // reused, though the first response left it usable.
    connection.host.send(request + "Connection: close\r\n\r\n");
    EXPECT_EQ(connection.host.receive_all(), reply);
    EXPECT_TRUE(connection.result.get().has_value());
    EXPECT_EQ(origin.accepted(), 2);
}

// A chunked message with its body decoded: the head as it came, then the chunks' data. A
// framing fault shows as a marker in the text.
std::string dechunked(const std::string& message) {
    const std::size_t head_end = message.find("\r\n\r\n");
    if (head_end == std::string::npos) {
        return message + "<no end of head>";
    }
    // The four bytes of the blank line stay with the head, so the result can be compared directly
    // with a head and plain body written in a table.
    std::string decoded = message.substr(0, head_end + 4);
    std::size_t at = head_end + 4;
    for (;;) {
        const std::size_t line_end = message.find("\r\n", at);
        std::size_t size = 0;
        // The number must fill the whole line, so an extension such as "5;a" or an empty line
        // counts as a fault here. The digits are hexadecimal: the 23 bytes of "until the origin
        // closes", sent as one chunk, come under a size line of 17.
        const auto [last, error] =
            std::from_chars(message.data() + at, message.data() + line_end, size, 16);
        if (line_end == std::string::npos || error != std::errc() ||
            last != message.data() + line_end) {
            return decoded + "<bad chunk size line>";
        }
        at = line_end + 2;
        // After the zero chunk exactly one empty line may follow. A trailer field or a stray byte
        // behind the message is marked as a fault and not passed over.
        if (size == 0) {
            return message.substr(at) == "\r\n" ? decoded : decoded + "<bad last chunk>";
        }
        // The length is tested first because compare throws when its start lies past the end of
        // the string. The line break behind the data belongs to the framing and is counted here
        // but not copied.
        if (message.size() < at + size + 2 || message.compare(at + size, 2, "\r\n") != 0) {
            return decoded + "<bad chunk>";
        }
        decoded += message.substr(at, size);
        at += size + 2;
    }
}

// Answers the first connection with `first`, then closes it when `close_after` and otherwise
// holds it open until the gateway closes it; every later connection gets `later` and is held.
// A gateway that waits for body bytes the response cannot have therefore waits in vain.
Origin::Handler first_then(std::string first, bool close_after, std::string later) {
    // The count lives behind a shared pointer because the handler may be copied and its call
    // operator is const. Copies made from this handler go on with one count.
    auto served = std::make_shared<int>(0);
    return [first = std::move(first), close_after, later = std::move(later),
            served](PeerSocket& peer) {
        receive_until(peer, "\r\n\r\n");
        // The old value is compared, so the first connection sees 0 and gets the response under
        // test, and the next sees 1 and gets the later one.
        const bool is_first = (*served)++ == 0;
        peer.send(is_first ? first : later);
        if (!is_first || !close_after) {
            peer.receive_all();
        }
    };
}

TEST_F(SessionTest, ForwardedResponsesAreFramedByWhatTheyCanCarry) {
    // Interim answers never reach the client; answers without a body leave the connection ready
    // for the next request at once; a body that only the origin's close ends is chunked for an
    // HTTP/1.1 client and delimited by the gateway's own close for an HTTP/1.0 one.
    const std::string later = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";
    // The rows show which framing fields survive. A Content-Length on a HEAD or 304 answer
    // describes a body that is not sent and is kept; on a 204 it is removed. A Transfer-Encoding
    // is removed wherever no body follows. The status line carries the client's version, whichever
    // one the origin used.
    const struct {
        const char* label;
        std::string request;  // method and version around the absolute target
        std::string origin_reply;
        bool origin_closes;
        std::string expected;  // what the client reads, a chunked body decoded
        // A chunked reply is compared after decoding, because the text is fixed but the borders
        // between its chunks are not.
        bool chunked;
        bool keeps_open;
    } cases[] = {
        {"interim answers before the final one", "GET {} HTTP/1.1",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
         "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, true},
        {"HEAD with the length of the body it does not carry", "HEAD {} HTTP/1.1",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false,
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, true},
        {"HEAD with the coding of the body it does not carry", "HEAD {} HTTP/1.1",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Kind: head\r\n\r\n", false,
         "HTTP/1.1 200 OK\r\nX-Kind: head\r\n\r\n", false, true},
        {"204 without framing fields", "GET {} HTTP/1.1",
         "HTTP/1.1 204 No Content\r\nX-Kind: empty\r\n\r\n", false,
         "HTTP/1.1 204 No Content\r\nX-Kind: empty\r\n\r\n", false, true},
        // A 204 never has a body: a length passed on would take the next response's bytes.
        {"204 with a length", "GET {} HTTP/1.1",
         "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\nX-Kind: empty\r\n\r\n", false,
         "HTTP/1.1 204 No Content\r\nX-Kind: empty\r\n\r\n", false, true},
        {"204 with a coding", "GET {} HTTP/1.1",
         "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\nX-Kind: empty\r\n\r\n", false,
         "HTTP/1.1 204 No Content\r\nX-Kind: empty\r\n\r\n", false, true},
        {"304 with the length of the stored body", "GET {} HTTP/1.1",
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\nETag: \"v1\"\r\n\r\n", false,
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\nETag: \"v1\"\r\n\r\n", false, true},
        {"304 without framing fields", "GET {} HTTP/1.1",
         "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n", false,
         "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n", false, true},
        {"HTTP/1.0 body to its close, for an HTTP/1.1 client", "GET {} HTTP/1.1",
         "HTTP/1.0 200 OK\r\nX-Kind: until-close\r\n\r\nuntil the origin closes", true,
         "HTTP/1.1 200 OK\r\nX-Kind: until-close\r\ntransfer-encoding: chunked\r\n\r\n"
         "until the origin closes",
         true, true},
        {"HTTP/1.0 body to its close, for an HTTP/1.0 client", "GET {} HTTP/1.0",
         "HTTP/1.0 200 OK\r\nX-Kind: until-close\r\n\r\nuntil the origin closes", true,
         "HTTP/1.0 200 OK\r\nX-Kind: until-close\r\n\r\nuntil the origin closes", false, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        Origin origin(first_then(entry.origin_reply, entry.origin_closes, later));
        const std::string host = "127.0.0.1:" + std::to_string(origin.port());
        std::string request = entry.request;
        request.replace(request.find("{}"), 2, "http://" + host + "/");
        auto connection = open();
        connection.host.send(request + "\r\nHost: " + host + "\r\n\r\n");
        std::string reply;
        if (entry.chunked) {
            // The line break before the 0 ties the match to a size line that is exactly "0". A
            // size that merely ends in that digit, such as 10, cannot be taken for the last chunk.
            reply = dechunked(receive_until(connection.host, "\r\n0\r\n\r\n"));
        } else if (entry.keeps_open) {
            reply = connection.host.receive(entry.expected.size());
        } else {
            reply = connection.host.receive_all();
        }
        EXPECT_EQ(reply, entry.expected);
        if (entry.keeps_open) {
            // The second request is the real proof of the framing. A byte too many from the first
            // answer would stand in front of this reply, and a gateway still waiting for a body
            // would not send it at all.
            connection.host.send("GET http://" + host + "/next HTTP/1.1\r\nHost: " + host +
                                 "\r\nConnection: close\r\n\r\n");
            EXPECT_EQ(connection.host.receive_all(), later);
        }
        const Result result = connection.result.get();
        EXPECT_TRUE(result.has_value()) << result.error().message();
    }
}

TEST_F(SessionTest, AnHttp10ConnectionEndsWithItsAnswerThoughItAskedToBeKeptAlive) {
    // A proxy does not honour an HTTP/1.0 client's keep-alive (the answer does not carry it), so
    // the client, told nothing, takes the answer to end the connection: one kept open would hold
    // a client that reads to the end until the wait for a next request ran out.
    config_.handshake_timeout = Duration::from_secs(600);
    gateway_.reset();
    auto received = std::make_shared<std::string>();
    Origin origin(Origin::reply_with("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", received));
    const std::string host = "127.0.0.1:" + std::to_string(origin.port());
    auto connection = open();
    connection.host.send("GET http://" + host + "/ HTTP/1.0\r\nHost: " + host +
                         "\r\nConnection: keep-alive\r\n\r\n");
    // The origin answers as HTTP/1.1, but the client asked in HTTP/1.0 and gets its own version
    // back, with no Connection field to confirm the keep-alive.
    const std::string expected = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
    EXPECT_EQ(connection.host.receive(expected.size()), expected);
    char after = 0;
    // A return of 0 means that the peer ended the stream in order. A stray byte would give 1, and
    // a connection left open would fail here, since the 600 second handshake limit is far too long
    // to close it in time.
    EXPECT_EQ(::recv(connection.host.fd(), &after, 1, 0), 0) << "the connection stays open";
    const Result result = connection.result.get();
    EXPECT_TRUE(result.has_value()) << result.error().message();
}

TEST_F(SessionTest, AResponseBodyStopsAtTheTransferBudget) {
    // The origin sends its body in two parts, the second only once the client holds the first,
    // so what crosses before the budget ends the response is known exactly. Request and response
    // bodies share the one budget.
    config_.relay_byte_limit = 10;
    // The sums against the limit of 10 are 10 for the first row, which passes; 10 and 1 for the
    // second; and 6 for the request with 4 and 1 for the response in the third. In both failing
    // rows the first part uses up the budget exactly, so it still arrives in full and the single
    // byte after it is refused.
    const struct {
        const char* label;
        std::string request_body;
        std::string first;
        std::string second;
        bool completes;
    } cases[] = {
        {"a body that reaches the limit exactly", "", "0123456789", "", true},
        {"a body that passes the limit", "", "0123456789", "x", false},
        {"request and response bodies that pass it together", "abcdef", "0123", "4", false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        // The length covers both parts, for example 11 in the second row. The client thus knows
        // from the head that a response cut after 10 bytes is incomplete.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                 std::to_string(entry.first.size() + entry.second.size()) +
                                 "\r\n\r\n";
        std::promise<void> client_has_the_first;
        std::shared_future<void> gate = client_has_the_first.get_future().share();
        Origin origin([&entry, &head, gate](PeerSocket& peer) {
            receive_until(peer, "\r\n\r\n");
            peer.receive(entry.request_body.size());
            peer.send(head + entry.first);
            // The wait is bounded so that a client that never gets the first part does not leave
            // the origin's thread hanging. If it runs out, the second part is simply not sent.
            if (!entry.second.empty() &&
                gate.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
                peer.send(entry.second);
            }
            peer.receive_all();
        });
        const std::string host = "127.0.0.1:" + std::to_string(origin.port());
        auto connection = open();
        // The inner parentheses make a std::string of the scheme and host first. Without them two
        // character pointers would be added, which does not compile.
        connection.host.send((entry.request_body.empty() ? "GET" : "POST") + (" http://" + host) +
                             "/ HTTP/1.1\r\nHost: " + host +
                             "\r\nContent-Length: " + std::to_string(entry.request_body.size()) +
                             "\r\n\r\n" + entry.request_body);
        EXPECT_EQ(connection.host.receive(head.size() + entry.first.size()), head + entry.first);
        client_has_the_first.set_value();
        if (entry.completes) {
            // A response that completes leaves the client connection open for a next request, so
            // the client has to end it. In the failing rows it must not do so: there the gateway's
            // own close is what is being tested.
            connection.host.shutdown_send();
        }
        // Past the budget nothing more crosses, and the connection is closed at once.
        EXPECT_EQ(connection.host.receive_all(), "");
        // The head was already sent when the budget ran out, so no error answer can follow it. The
        // failure shows as a short body on the client's side and as an error in the session's
        // result.
        const Result result = connection.result.get();
        if (entry.completes) {
            EXPECT_TRUE(result.has_value()) << result.error().message();
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().kind(), Kind::HttpConnection);
            EXPECT_EQ(result.error().message(),
                      "HTTP proxy connection failed: gateway relay exceeded its 10-byte limit");
        }
    }
}

TEST_F(SessionTest, ATunnelThatFailsEndsTheSessionWithItsError) {
    config_.relay_byte_limit = 10;
    Origin origin(Origin::echo);
    const std::string target = "127.0.0.1:" + std::to_string(origin.port());
    auto connection = open();
    connection.host.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    EXPECT_EQ(connection.host.receive(19), "HTTP/1.1 200 OK\r\n\r\n");
    // The 20 bytes are twice the budget, which is shared with nothing else here, since the
    // handshake has already been answered.
    connection.host.send(std::string(20, 'x'));
    const Result result = connection.result.get();
    ASSERT_FALSE(result.has_value());
    // The relay's error comes through as it is. The same message from a forwarded response is
    // wrapped in "HTTP proxy connection failed", because there it ends an HTTP exchange and not a
    // tunnel.
    EXPECT_EQ(result.error().message(), "gateway relay exceeded its 10-byte limit");
    // Nothing may follow the 200 on a tunnel that fails: the client would take an HTTP error
    // answer for bytes from the origin.
    EXPECT_EQ(connection.host.receive_all(), "");
}

TEST_F(SessionTest, AnIdleTunnelIsCutAndTheClientClosed) {
    // The origin reads but never sends, and the client is silent after its CONNECT, so neither
    // direction shows any activity and the 100 ms run out with both ends still connected.
    config_.relay_idle_timeout = Duration::from_millis(100);
    Origin origin([](PeerSocket& peer) { peer.receive_all(); });
    const std::string target = "127.0.0.1:" + std::to_string(origin.port());
    auto connection = open();
    connection.host.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    EXPECT_EQ(connection.host.receive(19), "HTTP/1.1 200 OK\r\n\r\n");
    // The watchdog and the tunnel's own relay both end an idle tunnel the same way.
    EXPECT_EQ(connection.result.get().error().kind(), Kind::RelayTimedOut);
    EXPECT_EQ(connection.host.receive_all(), "");
}

TEST_F(SessionTest, ResponseForErrorTable) {
    using halvern_network_proxy::http::response_for_error;
    // The errors are built directly, so this checks the mapping alone, without a session. It
    // separates limits the gateway set itself (413 and 429), an address it will not connect to
    // (403), and trouble upstream, where a timeout gives 504 and another I/O failure 502.
    EXPECT_EQ(response_for_error(GatewayError::relay_byte_limit_exceeded(1)).status, 413U);
    EXPECT_STREQ(response_for_error(GatewayError::relay_byte_limit_exceeded(1)).text,
                 "transfer limit exceeded\n");
    EXPECT_EQ(response_for_error(GatewayError::connect_timed_out("a", 1)).status, 504U);
    EXPECT_EQ(response_for_error(GatewayError::io(IoError::other("x"))).status, 502U);
    EXPECT_EQ(response_for_error(GatewayError::connection_limit_reached()).status, 429U);
    EXPECT_EQ(response_for_error(GatewayError::invalid_resolved_target("x")).status, 403U);
    // A name lookup that times out has the same text as a silent origin, so the client is not told
    // which step took too long.
    EXPECT_STREQ(response_for_error(GatewayError::dns_timed_out("a")).text, "upstream timed out\n");
}

}  // namespace
