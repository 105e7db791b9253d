#pragma once

// Asio helpers shared by the gateway's translation units. Internal: never included by a
// public header.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>

#include "halvern_sys/io_error.hpp"
#include "halvern_text/duration.hpp"

namespace halvern_network_proxy::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using halvern_text::Deadline;
using halvern_text::Duration;

// Completion token: no exceptions, the error code comes back as a value.
inline constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// Sets a timer to a deadline that may lie beyond the clock; such a deadline never fires.
inline void expire_at(asio::steady_timer& timer, const Deadline& deadline) {
    if (deadline.is_never()) {
        timer.expires_at(asio::steady_timer::time_point::max());
    } else {
        timer.expires_at(deadline.when());
    }
}

inline void expire_after(asio::steady_timer& timer, Duration limit) {
    expire_at(timer, Deadline::after(limit));
}

inline halvern_sys::IoError to_io_error(const error_code& error) {
    if (error.category() == boost::system::system_category() ||
        error.category() == boost::system::generic_category()) {
        return halvern_sys::IoError::from_os(error.value());
    }
    return halvern_sys::IoError::other(error.message());
}

// The io_context that runs the current coroutine (the gateway runs on one).
inline asio::awaitable<asio::io_context*> current_io_context() {
    const auto executor = co_await asio::this_coro::executor;
    co_return &static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

// Runs an action (typically cancelling an I/O object) when the limit passes before the guard
// is destroyed. The guard lives in the coroutine frame next to the I/O object it cancels.
class LimitGuard {
  public:
    LimitGuard(const asio::any_io_executor& executor, const Deadline& deadline,
               std::function<void()> on_expiry)
        : state_(std::make_shared<State>(executor)) {
        state_->action = std::move(on_expiry);
        expire_at(state_->timer, deadline);
        state_->timer.async_wait([state = state_](error_code error) {
            if (error || state->disarmed) {
                return;
            }
            state->fired = true;
            state->action();
        });
    }
    LimitGuard(const LimitGuard&) = delete;
    LimitGuard& operator=(const LimitGuard&) = delete;
    ~LimitGuard() {
        state_->disarmed = true;
        state_->action = nullptr;
        state_->timer.cancel();
    }

    bool fired() const { return state_->fired; }

  private:
    struct State {
        explicit State(const asio::any_io_executor& executor) : timer(executor) {}
        asio::steady_timer timer;
        std::function<void()> action;
        bool fired = false;
        bool disarmed = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace halvern_network_proxy::detail
