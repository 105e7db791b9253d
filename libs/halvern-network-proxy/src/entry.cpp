/*
 * Takes one ingress connection from permit to final result. A coroutine acquires a permit, checks
 * the preamble on the raw stream, peeks at the first byte and hands the buffered stream to the
 * SOCKS5 or HTTP session. The NetworkGateway method spawns that coroutine and returns a handle;
 * handle and completion handler share one state object, so cancellation goes in and the finished
 * flag comes out through it. A failure at any step ends the connection with a GatewayError.
 */
#include "entry.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <exception>

#include "http_session.hpp"
#include "ingress.hpp"
#include "socks5.hpp"

namespace halvern_network_proxy::gateway {

namespace {

using detail::Deadline;
using detail::kAwaitTuple;
using Result = std::expected<void, GatewayError>;

constexpr std::uint8_t kSocksVersion = 0x05;

// Waits until the buffer holds at least one byte, without consuming it.
asio::awaitable<Result> peek_first_byte(streams::BufferedIngress& ingress, detail::Duration limit) {
    const auto executor = co_await asio::this_coro::executor;
    detail::LimitGuard guard(executor, Deadline::after(limit), [&ingress] {
        detail::error_code ignored;
        ingress.stream.cancel(ignored);
    });
    // One read may bring in many bytes. All of them are committed and none consumed, so the chosen
    // session finds them in the buffer.
    auto space = ingress.buffer.prepare(streams::BufferedIngress::kBufferBytes);
    auto [error, count] = co_await ingress.stream.async_read_some(space, kAwaitTuple);
    ingress.buffer.commit(count);
    // Tested before the error, because a limit that fires shows up here as a cancelled read and
    // would otherwise be reported as an I/O failure.
    if (guard.fired()) {
        co_return std::unexpected(GatewayError::handshake_timed_out());
    }
    // A read of zero bytes without an error counts as a close too; the caller indexes byte 0 after
    // a success.
    if (error == asio::error::eof || (!error && count == 0)) {
        co_return std::unexpected(GatewayError::io(halvern_sys::IoError::with_message(
            halvern_sys::IoErrorKind::UnexpectedEof,
            "authenticated ingress closed before protocol negotiation")));
    }
    if (error) {
        co_return std::unexpected(GatewayError::io(detail::to_io_error(error)));
    }
    co_return Result{};
}

}  // namespace

asio::awaitable<Result> serve_connection(std::shared_ptr<const GatewayInner> inner,
                                         streams::IngressSocket stream) {
    auto permit = ConnectionPermits::try_acquire(inner->connection_permits);
    if (!permit) {
        co_return std::unexpected(GatewayError::connection_limit_reached());
    }
    const auto executor = co_await asio::this_coro::executor;
    {
        bool timed_out = false;
        std::expected<void, GatewayError> verified;
        {
            // The guard's callback refers to `stream`, so this block must end before `stream` is
            // moved into the BufferedIngress below.
            detail::LimitGuard guard(executor, Deadline::after(inner->config.handshake_timeout),
                                     [&stream] {
                                         detail::error_code ignored;
                                         stream.cancel(ignored);
                                     });
            verified = co_await authentication::verify(inner->ingress_key, stream);
            timed_out = guard.fired();
        }
        if (timed_out) {
            co_return std::unexpected(GatewayError::handshake_timed_out());
        }
        if (!verified) {
            co_return std::unexpected(std::move(verified.error()));
        }
    }

    streams::BufferedIngress ingress(std::move(stream));
    // The peek gets the whole handshake limit again: with 10 seconds configured, the preamble and
    // the first byte may together take about 20.
    if (auto peeked = co_await peek_first_byte(ingress, inner->config.handshake_timeout); !peeked) {
        co_return std::unexpected(std::move(peeked.error()));
    }
    const auto first = static_cast<const std::uint8_t*>(ingress.buffer.data().data())[0];
    if (first == kSocksVersion) {
        // `ingress` lives in this frame and is passed by reference, so the session has to be
        // awaited here.
        co_return co_await socks5::serve(std::move(inner), ingress);
    }
    co_return co_await http::serve(std::move(inner), ingress);
}

// The completion handler holds a reference to this state, so the signal outlives the task even if
// the handle is dropped first.
struct ConnectionServingState {
    asio::cancellation_signal cancel;
    bool finished = false;
};

// Does nothing on an empty handle or after the end. Neither the signal nor the flag is locked, so
// call it where the loop runs.
void ConnectionServing::cancel() const {
    if (state_ && !state_->finished) {
        state_->cancel.emit(asio::cancellation_type::terminal);
    }
}

bool ConnectionServing::finished() const {
    return state_ && state_->finished;
}

namespace {

// A task that ended by an exception rather than a result: cancelled at a wait, most often.
GatewayError from_failure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& error) {
        if (error.code() == asio::error::operation_aborted) {
            return GatewayError::io(halvern_sys::IoError::from_os(ECANCELED));
        }
        return GatewayError::io(detail::to_io_error(error.code()));
    } catch (const std::exception& error) {
        return GatewayError::io(halvern_sys::IoError::other(error.what()));
    } catch (...) {
        return GatewayError::io(halvern_sys::IoError::other("connection task ended abnormally"));
    }
}

}  // namespace

ConnectionServing NetworkGateway::serve_connection(asio::io_context& loop,
                                                   std::unique_ptr<IngressStream> stream,
                                                   ConnectionDone done) const {
    auto state = std::make_shared<ConnectionServingState>();
    streams::IngressSocket ingress(loop.get_executor(), std::move(stream));
    // The coroutine takes its own shared pointer to the gateway's inner state, so a running
    // connection does not depend on the NetworkGateway object.
    asio::co_spawn(
        loop, gateway::serve_connection(inner_, std::move(ingress)),
        asio::bind_cancellation_slot(
            state->cancel.slot(),
            [state, done = std::move(done)](std::exception_ptr failure, Result result) mutable {
                // Set before `done` runs, so a cancel() made from inside `done` emits nothing.
                state->finished = true;
                // After an exception `result` is only a default value, which for this type means
                // success, so it must be replaced.
                if (failure) {
                    result = std::unexpected(from_failure(failure));
                }
                done(std::move(result));
            }));
    return ConnectionServing(std::move(state));
}

}  // namespace halvern_network_proxy::gateway
