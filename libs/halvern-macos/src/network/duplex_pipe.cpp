// The in-memory duplex pipe the gateway serves connections through.
#include "network/duplex_pipe.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstring>
#include <memory>

namespace halvern_macos::network::duplex {

namespace {

constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// Wakes every coroutine waiting on it. A timer that never expires is the waiting place: a
// notification cancels the waits and bumps the generation, so a waiter can tell a
// notification from the cancellation of its own wait.
class Notifier {
  public:
    explicit Notifier(const asio::any_io_executor& executor) : timer_(executor) {
        timer_.expires_at(asio::steady_timer::time_point::max());
    }

    void notify() {
        ++generation_;
        timer_.cancel();
    }

    // True when notified, false when the wait itself was cancelled.
    asio::awaitable<bool> wait() {
        const std::uint64_t seen = generation_;
        co_await timer_.async_wait(kAwaitTuple);
        co_return generation_ != seen;
    }

  private:
    asio::steady_timer timer_;
    std::uint64_t generation_ = 0;
};

// One direction: a ring buffer written by one end and read by the other.
struct Direction {
    Direction(const asio::any_io_executor& executor, std::size_t capacity)
        : bytes(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)),
          capacity(capacity),
          readable(executor),
          writable(executor) {}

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
    Notifier readable;
    Notifier writable;
};

}  // namespace

struct PipeState {
    PipeState(const asio::any_io_executor& executor, std::size_t capacity)
        : executor(executor),
          directions{Direction(executor, capacity), Direction(executor, capacity)} {}

    asio::any_io_executor executor;
    // directions[s] carries the bytes that side s writes.
    std::array<Direction, 2> directions;
    std::array<bool, 2> closed{false, false};
};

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

asio::awaitable<IoResult> DuplexPipeEnd::read_some(asio::mutable_buffer buffer) {
    // A copy: the state outlives this call even if the end is released meanwhile.
    const auto state = state_;
    const int side = side_;
    Direction& incoming = state->directions[1 - side];
    for (;;) {
        if (state->closed[side]) {
            co_return IoResult{asio::error::bad_descriptor, 0};
        }
        if (buffer.size() == 0) {
            co_return IoResult{error_code(), 0};
        }
        if (incoming.size > 0) {
            const std::size_t count = incoming.take(buffer);
            incoming.writable.notify();
            co_return IoResult{error_code(), count};
        }
        if (incoming.writer_done) {
            co_return IoResult{error_code(), 0};
        }
        if (!co_await incoming.readable.wait()) {
            co_return IoResult{asio::error::operation_aborted, 0};
        }
    }
}

asio::awaitable<IoResult> DuplexPipeEnd::write_some(asio::const_buffer buffer) {
    const auto state = state_;
    const int side = side_;
    Direction& outgoing = state->directions[side];
    for (;;) {
        if (state->closed[side]) {
            co_return IoResult{asio::error::bad_descriptor, 0};
        }
        if (outgoing.writer_done || outgoing.reader_gone) {
            co_return IoResult{asio::error::broken_pipe, 0};
        }
        if (buffer.size() == 0) {
            co_return IoResult{error_code(), 0};
        }
        if (outgoing.space() > 0) {
            const std::size_t count = outgoing.put(buffer);
            outgoing.readable.notify();
            co_return IoResult{error_code(), count};
        }
        if (!co_await outgoing.writable.wait()) {
            co_return IoResult{asio::error::operation_aborted, 0};
        }
    }
}

error_code DuplexPipeEnd::shutdown_send() {
    if (!state_ || state_->closed[side_]) {
        return asio::error::bad_descriptor;
    }
    Direction& outgoing = state_->directions[side_];
    outgoing.writer_done = true;
    outgoing.readable.notify();
    outgoing.writable.notify();
    return {};
}

void DuplexPipeEnd::close() {
    if (!state_ || state_->closed[side_]) {
        return;
    }
    state_->closed[side_] = true;
    Direction& outgoing = state_->directions[side_];
    outgoing.writer_done = true;
    outgoing.readable.notify();
    outgoing.writable.notify();
    // What the peer sent us can never be read now: drop it and fail the peer's writes.
    Direction& incoming = state_->directions[1 - side_];
    incoming.reader_gone = true;
    incoming.size = 0;
    incoming.readable.notify();
    incoming.writable.notify();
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
