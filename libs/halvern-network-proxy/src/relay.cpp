/*
 * Relays bytes between two streams while enforcing a byte limit and an idle limit.
 * copy_bidirectional runs three coroutines as one group: a copy for each direction and an idle
 * wait. The copies share one byte counter and one idle watch, so the limit covers the sum of both
 * directions and a write in either one counts as progress. Failures leave a branch as exceptions,
 * stop the other branches, and are turned back into returned errors at the end. TransferBudget
 * applies the same counting to callers that move bytes themselves, and TrackedStream reports
 * traffic as session activity.
 */
#include "relay.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

namespace halvern_network_proxy::relay {

namespace {

// Measured on loopback tunnels: 64 KiB reads take a third of the CPU per byte that 16 KiB
// reads do. Left unfilled, so an idle relay costs address space rather than resident memory.
constexpr std::size_t kChunkBytes = 65536;

// Carries a failure out of a branch of the relay's group, so that the group can stop the other
// branches at once. It never leaves this file.
struct BranchFailure {
    GatewayError error;
};

// Turns the returned error into an exception, because the group's stop condition sees only the
// exception pointer of a finished branch; a returned error would look like success.
asio::awaitable<void> direction_branch(ByteStream& from, ByteStream& to,
                                       std::atomic<std::uint64_t>& transferred, std::uint64_t limit,
                                       activity::IdleWatch& written) {
    auto result = co_await copy_direction(from, to, transferred, limit, written);
    if (!result) {
        throw BranchFailure{std::move(result.error())};
    }
}

asio::awaitable<void> idle_branch(activity::IdleWatch& written, Duration period) {
    co_await written.wait_until_idle(period);
    // The wait also returns when the group stops this branch. Only a return without cancellation
    // means that the period ran out, so the state must be checked before reporting a timeout.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none) {
        throw BranchFailure{GatewayError::relay_timed_out()};
    }
}

// Stops the group at the first failure, or once both directions have succeeded.
class FirstFailureOrBothDone {
  public:
    // The count sits behind a shared pointer so that copies of this condition update the same
    // number, and so that the const call operator can change it.
    explicit FirstFailureOrBothDone(std::shared_ptr<int> successes)
        : successes_(std::move(successes)) {}
    asio::cancellation_type_t operator()(std::exception_ptr failure) const {
        if (failure) {
            return asio::cancellation_type::terminal;
        }
        return ++*successes_ == 2 ? asio::cancellation_type::terminal
                                  : asio::cancellation_type::none;
    }

  private:
    std::shared_ptr<int> successes_;
};

}  // namespace

std::expected<void, GatewayError> add_transferred(std::atomic<std::uint64_t>& counter,
                                                  std::uint64_t count, std::uint64_t limit) {
    if (limit == 0) {
        counter.fetch_add(count);
        return {};
    }
    // For example, with a limit of 100 and 90 counted, adding 10 gives 100 and passes, while
    // adding 11 gives 101 and fails with the counter still at 90.
    std::uint64_t current = counter.load();
    for (;;) {
        std::uint64_t next = 0;
        if (__builtin_add_overflow(current, count, &next) || next > limit) {
            return std::unexpected(GatewayError::relay_byte_limit_exceeded(limit));
        }
        // On failure the exchange reloads `current`, so the next round checks the limit again
        // against what the other direction has added meanwhile.
        if (counter.compare_exchange_weak(current, next)) {
            return {};
        }
    }
}

std::expected<void, GatewayError> TransferBudget::add(std::uint64_t count) {
    // Without a limit the counter isn't touched at all, unlike in add_transferred, which still
    // counts.
    if (limit_ == 0) {
        return {};
    }
    return add_transferred(used_, count, limit_);
}

asio::awaitable<std::expected<void, GatewayError>> copy_direction(
    ByteStream& from, ByteStream& to, std::atomic<std::uint64_t>& transferred, std::uint64_t limit,
    activity::IdleWatch& written) {
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kChunkBytes);
    for (;;) {
        auto [read_error, count] = co_await from.read_some(asio::buffer(buffer.get(), kChunkBytes));
        if (read_error) {
            co_return std::unexpected(GatewayError::io(detail::to_io_error(read_error)));
        }
        // A read of zero bytes without an error is the end of input. Only the sending side of `to`
        // is shut down, so the opposite direction can go on delivering data.
        if (count == 0) {
            if (const auto error = to.shutdown_send()) {
                co_return std::unexpected(GatewayError::io(detail::to_io_error(error)));
            }
            co_return std::expected<void, GatewayError>{};
        }
        // Counting comes before writing, so a chunk that would pass the limit is not forwarded,
        // not even in part.
        if (auto counted = add_transferred(transferred, count, limit); !counted) {
            co_return std::unexpected(std::move(counted.error()));
        }
        if (auto sent = co_await streams::write_all(to, asio::buffer(buffer.get(), count)); !sent) {
            co_return sent;
        }
        // Marked only after the whole chunk is written: data that was read but is stuck in a
        // blocked write does not hold off the idle limit.
        written.mark();
    }
}

asio::awaitable<std::expected<void, GatewayError>> copy_bidirectional(ByteStream& client,
                                                                      ByteStream& upstream,
                                                                      Duration idle_period,
                                                                      std::uint64_t limit) {
    const auto executor = co_await asio::this_coro::executor;
    std::atomic<std::uint64_t> transferred{0};
    activity::IdleWatch written;
    // The branches hold references to `transferred` and `written` in this frame. That works
    // because the group completes only after all three branches have ended, including the ones it
    // stopped.
    auto [order, client_failure, upstream_failure, idle_failure] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor,
                           direction_branch(client, upstream, transferred, limit, written),
                           asio::deferred),
            asio::co_spawn(executor,
                           direction_branch(upstream, client, transferred, limit, written),
                           asio::deferred),
            asio::co_spawn(executor, idle_branch(written, idle_period), asio::deferred))
            .async_wait(FirstFailureOrBothDone(std::make_shared<int>(0)), asio::use_awaitable);
    // The branch that ended first decides; the others were stopped because of it.
    const std::array<std::exception_ptr, 3> failures = {client_failure, upstream_failure,
                                                        idle_failure};
    // `order` lists branch indexes by completion. With {2, 0, 1} the idle wait ended first, so the
    // timeout is reported rather than the errors of the two copies it stopped. Branches that
    // succeeded are skipped.
    for (const std::size_t index : order) {
        if (failures[index]) {
            try {
                std::rethrow_exception(failures[index]);
            } catch (const BranchFailure& failure) {
                co_return std::unexpected(failure.error);
            } catch (...) {
                co_return std::unexpected(
                    GatewayError::io(halvern_sys::IoError::other("relay task failed")));
            }
        }
    }
    // A stopped idle wait ends without an exception, so it does not turn two successful directions
    // into a failure.
    co_return std::expected<void, GatewayError>{};
}

asio::awaitable<streams::IoResult> TrackedStream::read_some(asio::mutable_buffer buffer) {
    auto result = co_await inner_.read_some(buffer);
    // The end of input, with zero bytes, and failed reads do not count as activity.
    if (!result.first && result.second > 0) {
        activity_->record();
    }
    co_return result;
}

asio::awaitable<streams::IoResult> TrackedStream::write_some(asio::const_buffer buffer) {
    auto result = co_await inner_.write_some(buffer);
    if (!result.first && result.second > 0) {
        activity_->record();
    }
    co_return result;
}

}  // namespace halvern_network_proxy::relay
