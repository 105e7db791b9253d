#include "activity.hpp"

namespace halvern_network_proxy::activity {

using detail::kAwaitTuple;

void Notifier::notify() {
    signalled_ = true;
    if (waiter_ != nullptr) {
        waiter_->cancel();
    }
}

asio::awaitable<Notifier::Wake> Notifier::wait_until(Deadline deadline) {
    // Taking a kept signal first is what "registering before checking" amounts to on one
    // thread: nothing can slip in between.
    if (!signalled_) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        detail::expire_at(timer, deadline);
        // Also when the wait never resumes: a context torn down destroys this frame unresumed,
        // and a later notify (from a release run by that same teardown) must not reach the
        // timer.
        struct ClearWaiter {
            asio::steady_timer*& waiter;
            ~ClearWaiter() { waiter = nullptr; }
        } clear{waiter_};
        waiter_ = &timer;
        co_await timer.async_wait(kAwaitTuple);
        if (!signalled_) {
            const auto state = co_await asio::this_coro::cancellation_state;
            co_return state.cancelled() != asio::cancellation_type::none ? Wake::Cancelled
                                                                         : Wake::DeadlinePassed;
        }
    }
    signalled_ = false;
    co_return Wake::Signalled;
}

namespace {

// Waits on one timer until `period` has passed since `last()`; false when cancelled.
template <typename Last>
asio::awaitable<bool> wait_for_quiet(asio::steady_timer& timer, Duration period, Last last) {
    for (;;) {
        const Deadline deadline = Deadline::after(period, last());
        if (deadline.has_passed()) {
            co_return true;
        }
        detail::expire_at(timer, deadline);
        auto [error] = co_await timer.async_wait(kAwaitTuple);
        if (error) {
            co_return false;
        }
    }
}

}  // namespace

asio::awaitable<void> IdleWatch::wait_until_idle(Duration period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    co_await wait_for_quiet(timer, period, [this] { return last_; });
}

void HttpActivity::touch() {
    const std::lock_guard lock(mutex_);
    last_activity_ = std::chrono::steady_clock::now();
}

HttpActivity::Instant HttpActivity::last_activity() const {
    const std::lock_guard lock(mutex_);
    return last_activity_;
}

void HttpActivity::arm() {
    if (armed_.exchange(true)) {
        return;
    }
    // The first idle period is a full one, however long the session ran unarmed.
    touch();
    activity_notify_.notify();
}

// Only the timestamp: the armed wait reads it when its timer expires, so a record costs no
// wake-up and no timer.
void HttpActivity::record() {
    touch();
}

asio::awaitable<void> HttpActivity::wait_until_idle(Duration period) {
    while (!armed_.load()) {
        // Not inside the condition: g++ 12 miscompiles a co_await there in some loops.
        const auto wake = co_await activity_notify_.wait_until(Deadline::never());
        if (wake == Notifier::Wake::Cancelled) {
            co_return;
        }
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    co_await wait_for_quiet(timer, period, [this] { return last_activity(); });
}

}  // namespace halvern_network_proxy::activity
