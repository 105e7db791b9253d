// Tests of the in-memory duplex pipe.
#include "network/duplex_pipe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using halvern_macos::network::duplex::DuplexPipeEnd;
using halvern_macos::network::duplex::IoResult;
using halvern_macos::network::duplex::make_duplex_pipe;
using halvern_macos::network::duplex::read_exact;
using halvern_macos::network::duplex::write_all;

constexpr std::size_t kCapacity = 65'536;

// Runs one coroutine to its end on its own io_context.
template <typename Result>
Result run(asio::io_context& context, asio::awaitable<Result> work) {
    Result result{};
    asio::co_spawn(context, std::move(work), [&](std::exception_ptr error, Result value) {
        if (error) {
            // Thrown from the handler, the error leaves context.run() and fails the test.
            std::rethrow_exception(error);
        }
        result = std::move(value);
    });
    context.run();
    // run() leaves the context stopped once its work is gone; without this the next run() would
    // return at once.
    context.restart();
    return result;
}

// Taken by value because the coroutine starts only when the context runs: its frame keeps the
// bytes after a caller's temporary is gone.
asio::awaitable<IoResult> write_text(DuplexPipeEnd& end, std::string text) {
    co_return co_await end.write_some(asio::buffer(text));
}

// Everything up to the end of the stream, or the first error's text.
asio::awaitable<std::string> read_to_end(DuplexPipeEnd& end) {
    std::string all;
    char chunk[4096];
    for (;;) {
        auto [error, count] = co_await end.read_some(asio::buffer(chunk));
        if (error) {
            co_return "error: " + error.message();
        }
        // Zero bytes without an error mark the end of the stream, so the peer's sending side must
        // end or this loop keeps waiting.
        if (count == 0) {
            co_return all;
        }
        all.append(chunk, count);
    }
}

TEST(DuplexPipe, BoundsEachDirectionAndKeepsTheDirectionsApart) {
    asio::io_context context;
    auto [client, gateway] = make_duplex_pipe(context.get_executor(), kCapacity);

    // Offers 65,536 + 4,464 = 70,000 bytes with no reader running: the single write takes the
    // 65,536 that fit and returns instead of waiting.
    const auto first = run(context, write_text(client, std::string(kCapacity + 4464, 'a')));
    EXPECT_FALSE(first.first);
    EXPECT_EQ(first.second, kCapacity);
    // The other direction has its own room.
    const auto back = run(context, write_text(gateway, "reply"));
    EXPECT_EQ(back.second, 5U);

    EXPECT_EQ(gateway.shutdown_send(), error_code());
    EXPECT_EQ(run(context, read_to_end(client)), "reply");
    client.close();
    EXPECT_EQ(run(context, read_to_end(gateway)), std::string(kCapacity, 'a'));
}

asio::awaitable<std::string> stream_through(DuplexPipeEnd& writer, DuplexPipeEnd& reader,
                                            std::string text) {
    // The writer waits while the pipe is full; the reader below makes room.
    asio::co_spawn(co_await asio::this_coro::executor, write_all(writer, asio::buffer(text)),
                   [&writer](std::exception_ptr, error_code) { writer.shutdown_send(); });
    // Reading to the end also keeps the text alive for the writer, whose buffer points into this
    // frame: the stream ends only through shutdown_send, called once write_all has completed.
    co_return co_await read_to_end(reader);
}

TEST(DuplexPipe, AWriterWaitsForRoomAndEveryByteArrivesInOrder) {
    std::string text;
    for (int i = 0; i < 200'000; ++i) {
        // 7 and 26 share no factor, so all 26 letters pass before one repeats (a, h, o, v, c, ...)
        // and swapped neighbours show in the comparison.
        text.push_back(static_cast<char>('a' + (i * 7) % 26));
    }
    // Both capacities are far below the 200,000 bytes, so the writer has to wait: the text is
    // 28,571 pipefuls of 7 and 3 bytes more, or 3 pipefuls of 65,536 and 3,392 more.
    for (const std::size_t capacity : {std::size_t{7}, kCapacity}) {
        asio::io_context context;
        auto [client, gateway] = make_duplex_pipe(context.get_executor(), capacity);
        EXPECT_EQ(run(context, stream_through(client, gateway, text)), text) << capacity;
    }
}

TEST(DuplexPipe, ClosingAnEndEndsThePeersStreamAndFailsItsWrites) {
    asio::io_context context;
    auto [client, gateway] = make_duplex_pipe(context.get_executor(), kCapacity);
    run(context, write_text(client, "last words"));
    run(context, write_text(gateway, "never read"));
    client.close();

    EXPECT_EQ(run(context, read_to_end(gateway)), "last words");
    // The error tells which end is gone: broken_pipe when the peer has closed, bad_descriptor when
    // the writer's own end has.
    EXPECT_EQ(run(context, write_text(gateway, "x")).first, asio::error::broken_pipe);
    EXPECT_EQ(run(context, write_text(client, "x")).first, asio::error::bad_descriptor);
}

TEST(DuplexPipe, AWriteAfterShutdownFailsWhileReadingGoesOn) {
    asio::io_context context;
    auto [client, gateway] = make_duplex_pipe(context.get_executor(), kCapacity);
    client.shutdown_send();
    EXPECT_EQ(run(context, write_text(client, "x")).first, asio::error::broken_pipe);
    run(context, write_text(gateway, "answer"));
    gateway.shutdown_send();
    EXPECT_EQ(run(context, read_to_end(client)), "answer");
}

TEST(DuplexPipe, ACancelledWaitConsumesNothing) {
    asio::io_context context;
    auto [client, gateway] = make_duplex_pipe(context.get_executor(), kCapacity);
    asio::cancellation_signal cancel;
    // Stays empty if the handler does not run, which a plain error_code could not tell from
    // success.
    std::optional<error_code> outcome;
    char byte = 0;
    asio::co_spawn(
        context, gateway.read_some(asio::buffer(&byte, 1)),
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, IoResult result) {
            outcome = error ? asio::error::operation_aborted : result.first;
        }));
    // Posted, not emitted here: the read starts only when the context runs, and this handler,
    // queued behind it, then finds it waiting on the empty pipe.
    asio::post(context, [&] { cancel.emit(asio::cancellation_type::terminal); });
    context.run();
    context.restart();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, asio::error::operation_aborted);

    run(context, write_text(client, "kept"));
    client.shutdown_send();
    // Had the cancelled one-byte read stayed registered, it would have taken the "k" and left
    // "ept".
    EXPECT_EQ(run(context, read_to_end(gateway)), "kept");
}

// The callback form: a completion never runs inside the call that started or finished it, a
// read waits for the peer's write, and a cancel ends only what is pending.
TEST(DuplexPipe, CallbacksRunLaterAndACancelEndsOnlyWhatIsPending) {
    asio::io_context context;
    auto [client, gateway] = make_duplex_pipe(context.get_executor(), kCapacity);
    std::vector<std::string> seen;
    const auto record = [&seen](const char* who) {
        return [&seen, who](error_code error, std::size_t bytes) {
            seen.push_back(std::string(who) + " " + (error ? error.message() : "ok") + " " +
                           std::to_string(bytes));
        };
    };
    char into[8];
    // Nothing is pending yet, so this cancel must not end the read started next.
    gateway.cancel_read();
    gateway.start_read(asio::buffer(into), record("read"));
    client.start_write(asio::buffer("hello", 5), record("write"));
    EXPECT_TRUE(seen.empty());
    context.run();
    context.restart();
    EXPECT_EQ(seen, (std::vector<std::string>{"write ok 5", "read ok 5"}));
    EXPECT_EQ(std::string(into, 5), "hello");

    seen.clear();
    gateway.start_read(asio::buffer(into), record("read"));
    gateway.start_read(asio::buffer(into), record("second read"));
    gateway.cancel_read();
    gateway.cancel_read();
    context.run();
    context.restart();
    // The second read is refused while the first is pending, and its completion is queued before
    // the cancel queues the first one's, hence this order. The second cancel finds nothing pending
    // and adds no entry.
    EXPECT_EQ(seen, (std::vector<std::string>{"second read Operation now in progress 0",
                                              "read Operation canceled 0"}));
}

asio::awaitable<error_code> read_exactly(DuplexPipeEnd& end, std::vector<char>& out) {
    co_return co_await read_exact(end, asio::buffer(out));
}

TEST(DuplexPipe, ReadExactReportsAnEarlyEnd) {
    asio::io_context context;
    auto [client, gateway] = make_duplex_pipe(context.get_executor(), kCapacity);
    run(context, write_text(client, "abc"));
    client.shutdown_send();
    // One byte more than the stream holds: three arrive, then the end, which read_exact reports as
    // eof.
    std::vector<char> four(4);
    EXPECT_EQ(run(context, read_exactly(gateway, four)), asio::error::eof);
}

}  // namespace
