/*
 * Runs the XPC client against a peer in the same process: the fixture tests pass serve a lambda
 * that plays the service on a second thread, while the test's own thread sends requests. They
 * cover a full exchange with a passed descriptor, a late reply, and peers that leave or announce
 * too large a body. Where a pipe is read to its end, the peer is joined and the test's write end
 * closed first, because one forgotten write end would block the read. The remaining tests need no
 * peer.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "halvern_platform/linux_process.hpp"
#include "halvern_platform/xpc_connection.hpp"
#include "halvern_platform/xpc_service.hpp"
#include "halvern_platform_testing/scratch_cgroup.hpp"
#include "halvern_platform_testing/service_fixture.hpp"
#include "halvern_sys/io.hpp"

namespace {

using halvern_platform::xpc::Connection;
using halvern_platform::xpc::Dictionary;
using halvern_platform::xpc::ServiceConnection;
using halvern_sys::IoErrorKind;
using halvern_sys::UniqueFd;
using halvern_text::Deadline;
using halvern_text::Duration;

// A failure is recorded and the caller gets a default Pipe, since ASSERT cannot return a value
// from here.
halvern_sys::Pipe make_pipe() {
    auto pipe = halvern_sys::make_pipe();
    EXPECT_TRUE(pipe);
    return pipe ? std::move(*pipe) : halvern_sys::Pipe{};
}

// Returns only once no write end of the pipe is open anywhere, duplicates included. A read error
// gives an empty string.
std::string read_all(int fd) {
    return halvern_sys::read_to_end(fd).value_or(std::string());
}

using halvern_platform_testing::ServiceFixture;

TEST_F(ServiceFixture, RequestAndReplyCarryValuesAndDescriptors) {
    EXPECT_TRUE(ServiceConnection::check_listener(listener.get(), name));
    EXPECT_FALSE(ServiceConnection::check_listener(listener.get(), name + "x"));
    serve([](ServiceConnection& connection) {
        // Both ends live in this process, so the peer's credentials are our own.
        EXPECT_EQ(connection.peer().pid, ::getpid());
        EXPECT_EQ(connection.peer().uid, ::geteuid());
        auto request = connection.receive(soon());
        ASSERT_TRUE(request) << request.error().message();
        EXPECT_EQ(request->dictionary.get_u64("version"), 1U);
        ASSERT_NE(request->dictionary.get_data("payload"), nullptr);
        // The length is spelled out because the payload contains a zero byte; from the bare
        // literal the string would end after "hel".
        EXPECT_EQ(*request->dictionary.get_data("payload"), std::string("hel\0lo", 6));
        const int out = request->dictionary.get_fd("stdout");
        ASSERT_GE(out, 0);
        // Close-on-exec belongs to a descriptor, not to the open file, so it does not travel with
        // the message and has to be set on the receiving side.
        EXPECT_EQ(::fcntl(out, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(::write(out, "ping", 4), 4);
        Dictionary reply;
        reply.set_u64("version", 1);
        reply.set_data("payload", "pong");
        EXPECT_TRUE(connection.reply(request->request_id, reply, soon()));
    });
    auto [read_end, write_end] = make_pipe();
    Dictionary request;
    request.set_u64("version", 1);
    request.set_data("payload", std::string("hel\0lo", 6));
    ASSERT_TRUE(request.set_fd("stdout", write_end.get()));
    write_end.reset();  // the message holds its own duplicate

    auto connection = Connection::to_socket_name(name);
    auto reply = connection.request(std::move(request));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(*reply->dictionary.get_data("payload"), "pong");
    EXPECT_EQ(reply->sender_pid, ::getpid());
    EXPECT_EQ(reply->sender_pid_version,
              static_cast<std::int64_t>(*halvern_platform::read_start_time(::getpid())));
    // Joining first ends the peer's lambda, and with it the received request that carries a write
    // end; the read below could otherwise wait on it.
    server.join();
    EXPECT_EQ(read_all(read_end.get()), "ping");
}

TEST(XpcConnection, MissingServiceIsConnectionAborted) {
    // Nobody listens on this fresh name. Making the connection reports nothing; the failure comes
    // out of the first request.
    auto connection = Connection::client(halvern_platform_testing::unique_name("org.halvern.none"));
    const auto reply = connection.request(Dictionary());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "connection aborted");
}

TEST_F(ServiceFixture, SilentPeerTimesOutAndItsLateReplyIsDropped) {
    // Orders the two threads: the peer holds its first reply back until the client has seen the
    // time-out, so the reply is certain to be late and does not depend on timing.
    std::promise<void> timed_out;
    auto timed_out_seen = timed_out.get_future();
    auto [late_read, late_write] = make_pipe();
    // Only the descriptor's number is captured. late_write remains the owner and must stay open
    // until the peer is joined.
    serve([&, write_end = late_write.get()](ServiceConnection& connection) {
        auto first = connection.receive(soon());
        ASSERT_TRUE(first);
        timed_out_seen.wait();
        // The late reply carries a descriptor that the client must close unread.
        Dictionary late;
        late.set_data("payload", "late");
        ASSERT_TRUE(late.set_fd("stdout", write_end));
        ASSERT_TRUE(connection.reply(first->request_id, late, soon()));
        auto second = connection.receive(soon());
        ASSERT_TRUE(second);
        Dictionary answer;
        answer.set_data("payload", "second");
        ASSERT_TRUE(connection.reply(second->request_id, answer, soon()));
    });
    auto connection = Connection::to_socket_name(name);
    const auto first = connection.request(Dictionary(), Duration::from_millis(100));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "timed out");
    timed_out.set_value();
    // The late reply travels on this same connection ahead of the second one and bears the first
    // request's id. If the client did not match ids, the payload here would be "late".
    const auto second = connection.request(Dictionary());
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second->dictionary.get_data("payload"), "second");
    server.join();
    // The peer has ended and this closes the test's own write end, so only a descriptor kept by
    // the client could still hold the read open.
    late_write.reset();
    EXPECT_EQ(read_all(late_read.get()), "");  // every write end is closed: the client's too
}

TEST_F(ServiceFixture, PeerThatLeavesIsConnectionAbortedWithoutSigpipe) {
    serve([](ServiceConnection& connection) {
        // The peer takes the request before leaving, so the client is hit while it waits for the
        // reply. The next test covers a peer that is gone before anything is sent.
        auto request = connection.receive(soon());
        ASSERT_TRUE(request);
        ::shutdown(connection.fd(), SHUT_RDWR);  // leaves mid-request, never answering
    });
    auto connection = Connection::to_socket_name(name);
    const auto reply = connection.request(Dictionary());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "connection aborted");
    server.join();
    // Further requests fail the same way; the process is still alive to see it.
    EXPECT_EQ(connection.request(Dictionary()).error().message(), "connection aborted");
}

TEST_F(ServiceFixture, SendingToAClosedPeerRaisesNoSigpipe) {
    std::promise<void> closed;
    auto closed_seen = closed.get_future();
    serve([&](ServiceConnection& connection) {
        ::shutdown(connection.fd(), SHUT_RDWR);
        closed.set_value();
    });
    auto connection = Connection::to_socket_name(name);
    // This relies on to_socket_name having connected already: the peer accepts before it sets the
    // promise, and no request has been made yet.
    closed_seen.wait();
    server.join();
    Dictionary large;
    // The payload is 4,194,304 bytes. Writing to a socket that was shut down raises SIGPIPE by
    // default, which would end the whole test program instead of returning an error.
    large.set_data("payload", std::string(4 << 20, 'x'));
    const auto reply = connection.request(std::move(large));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "connection aborted");
}

TEST_F(ServiceFixture, OversizedReplyAbortsBeforeAllocating) {
    serve([](ServiceConnection& connection) {
        auto request = connection.receive(soon());
        ASSERT_TRUE(request);
        // A reply header announcing a body far beyond the cap.
        const unsigned char header[24] = {'H', 'X', 'P', '1', 2, 0, 0, 0, 1,    0,    0,    0,
                                          0,   0,   0,   0,   1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
        // Only the header goes out, with no body behind it. MSG_NOSIGNAL makes a client that has
        // already gone a failed expectation here, not a fatal signal.
        EXPECT_EQ(::send(connection.fd(), header, sizeof header, MSG_NOSIGNAL), 24);
    });
    auto connection = Connection::to_socket_name(name);
    const auto reply = connection.request(Dictionary());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "connection aborted");
}

TEST(XpcDictionary, KeysAreReplacedInPlace) {
    Dictionary dictionary;
    dictionary.set_u64("a", 1);
    dictionary.set_data("b", "x");
    dictionary.set_data("a", "y");
    // The second value for "a" takes over the entry and changes its type, so the count stays 2 and
    // get_u64 finds nothing. Asking for the wrong type is answered like a missing value: nullopt
    // for a number and -1 for a descriptor.
    ASSERT_EQ(dictionary.entries().size(), 2U);
    EXPECT_EQ(dictionary.get_u64("a"), std::nullopt);
    EXPECT_EQ(*dictionary.get_data("a"), "y");
    EXPECT_EQ(dictionary.get_fd("b"), -1);
    EXPECT_EQ(dictionary.find("c"), nullptr);
}

}  // namespace
