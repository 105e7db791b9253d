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
#include <chrono>
#include <cstdint>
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

// What a guard shares with its timer's handler, which may run after the guard has gone.
struct GuardState {
    explicit GuardState(const asio::any_io_executor& executor) : timer(executor) {}
    // The guard is gone: the handler must not act, and the action's captures are released.
    void disarm() {
        disarmed = true;
        action = nullptr;
        timer.cancel();
    }
    asio::steady_timer timer;
    std::function<void()> action;
    bool fired = false;
    bool disarmed = false;
};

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
    ~LimitGuard() { state_->disarm(); }

    bool fired() const { return state_->fired; }

  private:
    using State = GuardState;
    std::shared_ptr<State> state_;
};

// The limit of one wait after another of the same owner (a session's request heads, say), at
// most one at a time: each `arm` starts a limit that runs an action if it passes before its
// `Scope` ends. The one timer is set again only when it expires before the current limit has
// passed, so a limit that is armed and ended costs a clock read, not a timer's scheduling and
// cancellation with a state of its own as a LimitGuard's.
class ReusableLimit {
  private:
    struct State : GuardState {
        using GuardState::GuardState;
        Deadline deadline = Deadline::never();
        // The timer's expiry while a wait is pending.
        std::chrono::steady_clock::time_point set_for;
        std::uint64_t generation = 0;
        bool active = false;
        bool pending = false;
    };

  public:
    explicit ReusableLimit(const asio::any_io_executor& executor)
        : state_(std::make_shared<State>(executor)) {}
    ReusableLimit(const ReusableLimit&) = delete;
    ReusableLimit& operator=(const ReusableLimit&) = delete;
    ~ReusableLimit() { state_->disarm(); }

    class Scope {
      public:
        explicit Scope(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        ~Scope() {
            state_->active = false;
            state_->action = nullptr;
        }
        bool fired() const { return state_->fired; }

      private:
        std::shared_ptr<State> state_;
    };

    Scope arm(const Deadline& deadline, std::function<void()> action) {
        State& state = *state_;
        state.deadline = deadline;
        state.action = std::move(action);
        state.active = true;
        state.fired = false;
        // A pending timer set for later than this limit is set again; one set for earlier
        // looks at the limit when it expires.
        if (!deadline.is_never() && (!state.pending || deadline.when() < state.set_for)) {
            wait(state_);
        }
        return Scope(state_);
    }

  private:
    static void wait(const std::shared_ptr<State>& state) {
        state->pending = true;
        state->set_for = state->deadline.when();
        const std::uint64_t generation = ++state->generation;
        state->timer.expires_at(state->set_for);
        state->timer.async_wait([state, generation](error_code error) {
            if (generation != state->generation) {
                return;  // replaced by a wait for an earlier limit
            }
            state->pending = false;
            if (error || state->disarmed || !state->active || state->deadline.is_never()) {
                return;
            }
            if (!state->deadline.has_passed()) {
                wait(state);
                return;
            }
            state->fired = true;
            state->action();
        });
    }

    std::shared_ptr<State> state_;
};

// Runs an action when one guarded wait (a read of the next body piece, say) lasts a whole
// period. Between waits nothing is timed. Activity is a timestamp: starting a wait costs a
// clock read, and the one timer is set again only when it expires during a wait that began
// later, so a busy stream neither allocates nor touches a timer per piece.
class IdleGuard {
  public:
    IdleGuard(const asio::any_io_executor& executor, Duration period, std::function<void()> on_idle)
        : state_(std::make_shared<State>(executor)) {
        state_->period = period;
        state_->action = std::move(on_idle);
    }
    IdleGuard(const IdleGuard&) = delete;
    IdleGuard& operator=(const IdleGuard&) = delete;
    ~IdleGuard() { state_->disarm(); }

    void begin_wait() {
        state_->started = std::chrono::steady_clock::now();
        state_->waiting = true;
        if (!state_->pending) {
            wait(state_);
        }
    }
    void end_wait() { state_->waiting = false; }
    bool fired() const { return state_->fired; }

  private:
    struct State : GuardState {
        using GuardState::GuardState;
        Duration period;
        std::chrono::steady_clock::time_point started;
        bool waiting = false;
        bool pending = false;
    };

    static void wait(const std::shared_ptr<State>& state) {
        state->pending = true;
        expire_at(state->timer, Deadline::after(state->period, state->started));
        state->timer.async_wait([state](error_code error) {
            state->pending = false;
            if (error || state->disarmed || !state->waiting) {
                return;
            }
            if (!Deadline::after(state->period, state->started).has_passed()) {
                wait(state);
                return;
            }
            state->fired = true;
            state->action();
        });
    }

    std::shared_ptr<State> state_;
};

}  // namespace halvern_network_proxy::detail
