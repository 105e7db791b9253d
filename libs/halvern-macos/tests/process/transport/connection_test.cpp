// Tests of the helper connection, the exchange and its reply checks.
#include "halvern_macos/process/transport/connection.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "halvern_macos/process/launchd/exchange.hpp"
#include "halvern_platform/linux_process.hpp"
#include "halvern_platform/xpc_service.hpp"
#include "halvern_platform_testing/scratch_cgroup.hpp"
#include "halvern_platform_testing/service_fixture.hpp"

namespace {

namespace protocol = halvern_macos::process::protocol;
using halvern_macos::process::launchd::decode_response;
using halvern_macos::process::launchd::exchange;
using halvern_macos::process::launchd::LaunchError;
using halvern_macos::process::transport::Connection;
using halvern_macos::process::transport::Message;
using halvern_macos::process::transport::Request;
using halvern_platform::xpc::Dictionary;
using halvern_platform::xpc::ServiceConnection;
using halvern_text::Deadline;
using halvern_text::Duration;

// Builds a received message without a socket or a serving thread, its two other members zero, so
// decode_response can be tested on the dictionary alone.
Message reply_with(Dictionary dictionary) {
    return Message{std::move(dictionary), 0, 0};
}

// The version set here is the dictionary's own field, separate from the "version" inside the JSON
// payload. The payload goes in unchecked, so a test can pass an empty, oversized or malformed one.
Dictionary versioned(std::string payload) {
    Dictionary dictionary;
    dictionary.set_u64("version", 1);
    dictionary.set_data("payload", std::move(payload));
    return dictionary;
}

// Folds a result into one string so that a table row can compare it. A reply that decodes against
// expectation shows up as "success" instead of reading an error that is not there.
std::string failure(const std::expected<protocol::Response, LaunchError>& result) {
    return result ? "success" : result.error().message();
}

// The order is version presence, type and value, then payload presence, type and size, then the
// decoded message. Replies with two faults pin it: version 2 without a payload must report the
// incompatible version, not the missing field.
TEST(DecodeResponse, ChecksTheFieldsInOrder) {
    Dictionary none;
    Dictionary only_payload;
    only_payload.set_data("payload", "x");
    Dictionary version_as_data = versioned("");
    version_as_data.set_data("version", "1");
    // The JSON inside still says version 1, so the refusal can come only from the dictionary's
    // field.
    Dictionary version_two = versioned(R"({"version":1,"message":"Ready"})");
    version_two.set_u64("version", 2);
    Dictionary version_two_without_payload;
    version_two_without_payload.set_u64("version", 2);
    Dictionary no_payload;
    no_payload.set_u64("version", 1);
    Dictionary payload_number;
    payload_number.set_u64("version", 1);
    payload_number.set_u64("payload", 3);
    const std::string ready = R"({"version":1,"message":"Ready"})";
    // A plain array initialises each row in place from the moved dictionaries; a vector built from
    // a braced list would have to copy them.
    struct {
        Dictionary reply;
        std::string text;
    } cases[] = {
        {std::move(none), "helper message is missing field \"version\""},
        {std::move(only_payload), "helper message is missing field \"version\""},
        {std::move(version_as_data), "helper message field \"version\" must be UnsignedInteger"},
        {std::move(version_two),
         "macOS helper returned a response incompatible with the current launch phase"},
        {std::move(version_two_without_payload),
         "macOS helper returned a response incompatible with the current launch phase"},
        {std::move(no_payload), "helper message is missing field \"payload\""},
        {std::move(payload_number), "helper message field \"payload\" must be Data"},
        {versioned(std::string(8'388'609, ' ')),
         "helper message field \"payload\" has 8388609 bytes, exceeding 8388608"},
        {versioned(R"({"version":1,"message":{"Failed":{"stage":"ProcessStart","native_code":2,)"
                   R"("detail":"exec failed"}}})"),
         "macOS helper failed at ProcessStart (native code Some(2)): exec failed"},
        {versioned(R"({"version":1,"message":{"Failed":{"stage":"Deadline","detail":"late"}}})"),
         "macOS helper failed at Deadline (native code None): late"},
    };
    // The reference is not const because each reply is moved out of its row, so a row can be used
    // once.
    for (auto& test : cases) {
        EXPECT_EQ(failure(decode_response(reply_with(std::move(test.reply)))), test.text);
    }
    EXPECT_EQ(decode_response(reply_with(versioned(ready))).value(),
              protocol::Response(protocol::Ready{}));
}

// The bound is 8 * 1024 * 1024 = 8388608 bytes and is inclusive; the table above shows 8388609
// refused as a field error.
TEST(DecodeResponse, PayloadBoundAndEmptyPayload) {
    // Exactly the bound passes the size check and reaches the frame decoder.
    const auto at_bound = decode_response(reply_with(versioned(std::string(8'388'608, ' '))));
    // The assertion must come first: error() on a result that holds a value is undefined
    // behaviour.
    ASSERT_FALSE(at_bound);
    EXPECT_EQ(at_bound.error().kind(), LaunchError::Kind::Protocol);
    // An empty payload is the decoder's refusal, not a field error.
    const auto empty = decode_response(reply_with(versioned("")));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind(), LaunchError::Kind::Protocol);
    // The raw status is handed through uninterpreted: 256 in the JSON must come back as 256.
    const auto exited = decode_response(
        reply_with(versioned(R"({"version":1,"message":{"Exited":{"raw_status":256,)"
                             R"("timed_out":false}}})")));
    ASSERT_TRUE(exited) << exited.error().message();
    EXPECT_EQ(*exited, protocol::Response(protocol::Exited{256, false}));
}

// A new request holds the version and nothing else. The payload is added later, which is why the
// service in the exchange test counts two entries.
TEST(TransportRequest, StartsWithVersionOne) {
    auto request = Request::create();
    ASSERT_TRUE(request);
    const Dictionary dictionary = std::move(*request).take();
    ASSERT_EQ(dictionary.entries().size(), 1U);
    EXPECT_EQ(dictionary.get_u64("version"), 1U);
}

// A service of this user on a fresh label, as a helper's job would have it.
class TransportService : public halvern_platform_testing::ServiceFixture {
  protected:
    // Also stores the label, because the tests pass that, not the socket name, to
    // Connection::client. They call serve first, then connect with the label.
    std::string service_name() override {
        label = halvern_platform_testing::unique_name("org.halvern.test.transport");
        return halvern_platform::xpc::service_socket_name(::geteuid(), label);
    }

    std::string label;
};

TEST_F(TransportService, ExchangeSendsVersionAndPayloadOnly) {
    serve([](ServiceConnection& connection) {
        auto request = connection.receive(soon());
        // A failed ASSERT returns from this handler, not from the test body, which then finds no
        // reply to its exchange.
        ASSERT_TRUE(request) << request.error().message();
        const auto& entries = request->dictionary.entries();
        ASSERT_EQ(entries.size(), 2U);
        EXPECT_EQ(request->dictionary.get_u64("version"), 1U);
        EXPECT_EQ(*request->dictionary.get_data("payload"), R"({"version":1,"message":"Hello"})");
        // The reply carries the id of the request it answers; the timeout test below depends on
        // that pairing.
        EXPECT_TRUE(connection.reply(request->request_id,
                                     versioned(R"({"version":1,"message":"Ready"})"), soon()));
    });
    auto connection = Connection::client(label);
    ASSERT_TRUE(connection);
    const auto reply = exchange(*connection, protocol::Hello{});
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(decode_response(*reply).value(), protocol::Response(protocol::Ready{}));
    // The reply names its sender: here the serving thread's own process.
    const auto token = halvern_macos::process::transport::audit_token(*reply);
    EXPECT_EQ(token.pid, ::getpid());
    // The second half of the token is the process start time, which tells this process from a
    // later one that reuses its pid.
    EXPECT_EQ(token.pid_version,
              static_cast<std::int64_t>(halvern_platform::read_start_time(::getpid()).value()));
}

TEST_F(TransportService, APeerThatGoesAwayIsConnectionAborted) {
    // Receiving before returning makes sure the request was delivered, so the exchange fails while
    // it waits for the reply and not while it connects.
    serve([](ServiceConnection& connection) { (void)connection.receive(soon()); });
    auto connection = Connection::client(label);
    ASSERT_TRUE(connection);
    const auto reply = exchange(*connection, protocol::Poll{});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "macOS helper Transport failed: connection aborted");
}

TEST(TransportConnection, AMissingServiceIsConnectionAborted) {
    auto connection =
        Connection::client(halvern_platform_testing::unique_name("org.halvern.test.none"));
    // Creating the client succeeds with no service behind the label; the absence shows only in the
    // exchange, with the same message as a peer that went away.
    ASSERT_TRUE(connection);
    const auto reply = exchange(*connection, protocol::Hello{});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "macOS helper Transport failed: connection aborted");
}

// The handler's 20 second deadlines outlast the caller's 10 second wait, so it is still listening
// when the second request comes.
TEST_F(TransportService, ASilentHelperTimesOutAfterTenSeconds) {
    serve([](ServiceConnection& connection) {
        auto first = connection.receive(Deadline::after(Duration::from_secs(20)));
        ASSERT_TRUE(first);
        // Answered only after the caller gave up, then the next request in time.
        auto second = connection.receive(Deadline::after(Duration::from_secs(20)));
        ASSERT_TRUE(second);
        // Sent once the second request is in, so this stale Ready precedes the Running reply on
        // the connection. A client that took replies by arrival instead of by id would return
        // Ready for the Poll.
        EXPECT_TRUE(connection.reply(first->request_id,
                                     versioned(R"({"version":1,"message":"Ready"})"), soon()));
        EXPECT_TRUE(connection.reply(second->request_id,
                                     versioned(R"({"version":1,"message":{"Running":{"pid":7}}})"),
                                     soon()));
    });
    auto connection = Connection::client(label);
    ASSERT_TRUE(connection);
    const auto started = std::chrono::steady_clock::now();
    const auto late = exchange(*connection, protocol::Hello{});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "macOS helper Transport failed: timed out");
    // Only the lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // Reuses the same connection on purpose: one timed-out exchange must not spoil the next.
    const auto next = exchange(*connection, protocol::Poll{});
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(decode_response(*next).value(), protocol::Response(protocol::Running{7}));
}

}  // namespace
