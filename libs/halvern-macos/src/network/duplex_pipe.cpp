// The in-memory duplex pipe the gateway serves connections through.
#include "network/duplex_pipe.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

namespace halvern_macos::network::duplex {

namespace {

constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// A read or write that found nothing to do yet; empty while none waits.
template <typename Buffer>
struct Pending {
    Buffer buffer;
    Completion done;
};

// One direction: a ring buffer written by one end and read by the other.
struct Direction {
    explicit Direction(std::size_t capacity)
        : bytes(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), capacity(capacity) {}

    std::size_t space() const { return capacity - size; }

    std::size_t take(asio::mutable_buffer out) {
        const std::size_t count = std::min(out.size(), size);
        auto* target = static_cast<std::uint8_t*>(out.data());
        for (std::size_t done = 0; done < count;) {
            const std::size_t run = std::min(count - done, capacity - head);
            std::memcpy(target + done, bytes.get() + head, run);
            head = (head + run) % capacity;
            done += run;
        }
        size -= count;
        return count;
    }

    std::size_t put(asio::const_buffer in) {
        const std::size_t count = std::min(in.size(), space());
        const auto* source = static_cast<const std::uint8_t*>(in.data());
        for (std::size_t done = 0; done < count;) {
            const std::size_t tail = (head + size) % capacity;
            const std::size_t run = std::min(count - done, capacity - tail);
            std::memcpy(bytes.get() + tail, source + done, run);
            size += run;
            done += run;
        }
        return count;
    }

    // Never zero-filled: an idle connection's ring costs address space, not resident memory.
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t capacity;
    std::size_t head = 0;
    std::size_t size = 0;
    // The writing end shut down or closed: the reader sees the end of the stream once drained.
    bool writer_done = false;
    // The reading end closed: nothing written can ever be read.
    bool reader_gone = false;
    // The reading end's read waiting for bytes, and the writing end's write waiting for room.
    // A waiting operation is a stored callback, not a suspended task with a timer to wake it:
    // a forwarded request crosses the pipe twice, and each crossing used to cost a timer, a
    // task and their allocations.
    Pending<asio::mutable_buffer> read;
    Pending<asio::const_buffer> write;
};

}  // namespace

struct PipeState {
    PipeState(const asio::any_io_executor& executor, std::size_t capacity)
        : executor(executor), directions{Direction(capacity), Direction(capacity)} {}

    // What a read by `side` gets now, or none when it has to wait.
    std::optional<IoResult> try_read(int side, asio::mutable_buffer buffer) {
        Direction& incoming = directions[1 - side];
        if (closed[side]) {
            return IoResult{asio::error::bad_descriptor, 0};
        }
        if (buffer.size() == 0) {
            return IoResult{error_code(), 0};
        }
        if (incoming.size > 0) {
            return IoResult{error_code(), incoming.take(buffer)};
        }
        if (incoming.writer_done) {
            return IoResult{error_code(), 0};
        }
        return std::nullopt;
    }

    std::optional<IoResult> try_write(int side, asio::const_buffer buffer) {
        Direction& outgoing = directions[side];
        if (closed[side]) {
            return IoResult{asio::error::bad_descriptor, 0};
        }
        if (outgoing.writer_done || outgoing.reader_gone) {
            return IoResult{asio::error::broken_pipe, 0};
        }
        if (buffer.size() == 0) {
            return IoResult{error_code(), 0};
        }
        if (outgoing.space() > 0) {
            return IoResult{error_code(), outgoing.put(buffer)};
        }
        return std::nullopt;
    }

    // Runs `done` later, from a handler of its own: never inside the call that finished it.
    void finish(Completion done, IoResult result) {
        asio::post(executor, [done = std::move(done), result]() mutable {
            done(result.first, result.second);
        });
    }

    // After a change to direction `which`, its waiting read and write go on if they can.
    void wake(int which) {
        Direction& direction = directions[which];
        for (bool progress = true; progress;) {
            progress = false;
            if (direction.read.done) {
                if (auto result = try_read(1 - which, direction.read.buffer)) {
                    finish(std::exchange(direction.read.done, nullptr), *result);
                    progress = true;
                }
            }
            if (direction.write.done) {
                if (auto result = try_write(which, direction.write.buffer)) {
                    finish(std::exchange(direction.write.done, nullptr), *result);
                    progress = true;
                }
            }
        }
    }

    void start_read(int side, asio::mutable_buffer buffer, Completion done) {
        if (auto result = try_read(side, buffer)) {
            finish(std::move(done), *result);
            // The bytes taken made room for a write of the peer's that waited.
            wake(1 - side);
            return;
        }
        park(directions[1 - side].read, buffer, std::move(done));
    }

    void start_write(int side, asio::const_buffer buffer, Completion done) {
        if (auto result = try_write(side, buffer)) {
            finish(std::move(done), *result);
            wake(side);
            return;
        }
        park(directions[side].write, buffer, std::move(done));
    }

    // Keeps the operation until the other end makes progress. A second one while the first
    // waits is refused rather than allowed to push the first out unfinished.
    template <typename Buffer>
    void park(Pending<Buffer>& pending, Buffer buffer, Completion done) {
        if (pending.done) {
            finish(std::move(done), IoResult{asio::error::in_progress, 0});
            return;
        }
        pending = {buffer, std::move(done)};
    }

    // Ends the pending read (or write) of `side`, if there is one.
    void cancel(int side, bool reading) {
        Completion& done = reading ? directions[1 - side].read.done : directions[side].write.done;
        if (done) {
            finish(std::exchange(done, nullptr), IoResult{asio::error::operation_aborted, 0});
        }
    }

    asio::any_io_executor executor;
    // directions[s] carries the bytes that side s writes.
    std::array<Direction, 2> directions;
    std::array<bool, 2> closed{false, false};
};

namespace {

// An Asio completion handler as a pipe completion, with its cancellation slot tied to the
// pending operation. The slot reaches the state through a plain pointer: the awaiting
// coroutine holds the state until it resumes, and the slot is cleared before that.
template <typename Handler>
Completion adapt(Handler handler, PipeState* state, int side, bool reading) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
        slot.assign(
            [state, side, reading](asio::cancellation_type) { state->cancel(side, reading); });
    }
    // Counted as work of the context, as a socket's pending operation is.
    auto work = asio::prefer(asio::get_associated_executor(handler, state->executor),
                             asio::execution::outstanding_work.tracked);
    return [handler = std::move(handler), work = std::move(work)](error_code error,
                                                                  std::size_t bytes) mutable {
        auto done_slot = asio::get_associated_cancellation_slot(handler);
        if (done_slot.is_connected()) {
            done_slot.clear();
        }
        std::move(handler)(error, bytes);
    };
}

}  // namespace

std::pair<DuplexPipeEnd, DuplexPipeEnd> make_duplex_pipe(const asio::any_io_executor& executor,
                                                         std::size_t capacity_per_direction) {
    auto state =
        std::make_shared<PipeState>(executor, std::max<std::size_t>(capacity_per_direction, 1));
    return {DuplexPipeEnd(state, 0), DuplexPipeEnd(state, 1)};
}

DuplexPipeEnd::DuplexPipeEnd(DuplexPipeEnd&& other) noexcept
    : state_(std::move(other.state_)), side_(other.side_) {}

DuplexPipeEnd& DuplexPipeEnd::operator=(DuplexPipeEnd&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
        side_ = other.side_;
    }
    return *this;
}

DuplexPipeEnd::~DuplexPipeEnd() {
    close();
}

asio::any_io_executor DuplexPipeEnd::get_executor() const {
    return state_->executor;
}

void DuplexPipeEnd::start_read(asio::mutable_buffer buffer, Completion done) {
    state_->start_read(side_, buffer, std::move(done));
}

void DuplexPipeEnd::start_write(asio::const_buffer buffer, Completion done) {
    state_->start_write(side_, buffer, std::move(done));
}

void DuplexPipeEnd::cancel_read() {
    state_->cancel(side_, true);
}

void DuplexPipeEnd::cancel_write() {
    state_->cancel(side_, false);
}

namespace {

// One read or write as a coroutine step. The state is held by the frame, so it outlives the
// operation even if the end is released meanwhile.
asio::awaitable<IoResult> await_operation(std::shared_ptr<PipeState> state, int side, bool reading,
                                          asio::mutable_buffer buffer) {
    auto [error, count] =
        co_await asio::async_initiate<decltype(kAwaitTuple), void(error_code, std::size_t)>(
            [&state, side, reading, buffer](auto handler) {
                Completion done = adapt(std::move(handler), state.get(), side, reading);
                if (reading) {
                    state->start_read(side, buffer, std::move(done));
                } else {
                    state->start_write(side, buffer, std::move(done));
                }
            },
            kAwaitTuple);
    co_return IoResult{error, count};
}

}  // namespace

asio::awaitable<IoResult> DuplexPipeEnd::read_some(asio::mutable_buffer buffer) {
    return await_operation(state_, side_, true, buffer);
}

asio::awaitable<IoResult> DuplexPipeEnd::write_some(asio::const_buffer buffer) {
    // Only read from: the one buffer type serves both directions.
    return await_operation(state_, side_, false,
                           asio::mutable_buffer(const_cast<void*>(buffer.data()), buffer.size()));
}

error_code DuplexPipeEnd::shutdown_send() {
    if (!state_ || state_->closed[side_]) {
        return asio::error::bad_descriptor;
    }
    state_->directions[side_].writer_done = true;
    state_->wake(side_);
    return {};
}

void DuplexPipeEnd::close() {
    if (!state_ || state_->closed[side_]) {
        return;
    }
    state_->closed[side_] = true;
    state_->directions[side_].writer_done = true;
    // What the peer sent us can never be read now: drop it and fail the peer's writes.
    Direction& incoming = state_->directions[1 - side_];
    incoming.reader_gone = true;
    incoming.size = 0;
    // Our own waiting operations end with bad_descriptor, the peer's with the end of the
    // stream or a broken pipe.
    state_->wake(side_);
    state_->wake(1 - side_);
}

asio::awaitable<error_code> read_exact(DuplexPipeEnd& end, asio::mutable_buffer buffer) {
    while (buffer.size() > 0) {
        auto [error, count] = co_await end.read_some(buffer);
        if (error) {
            co_return error;
        }
        if (count == 0) {
            co_return asio::error::eof;
        }
        buffer += count;
    }
    co_return error_code();
}

asio::awaitable<error_code> write_all(DuplexPipeEnd& end, asio::const_buffer buffer) {
    while (buffer.size() > 0) {
        auto [error, count] = co_await end.write_some(buffer);
        if (error) {
            co_return error;
        }
        if (count == 0) {
            co_return asio::error::broken_pipe;
        }
        buffer += count;
    }
    co_return error_code();
}

}  // namespace halvern_macos::network::duplex
