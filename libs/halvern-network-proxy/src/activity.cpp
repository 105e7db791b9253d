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
        waiter_ = &timer;
        co_await timer.async_wait(kAwaitTuple);
        waiter_ = nullptr;
        if (!signalled_) {
            const auto state = co_await asio::this_coro::cancellation_state;
            co_return state.cancelled() != asio::cancellation_type::none ? Wake::Cancelled
                                                                         : Wake::DeadlinePassed;
        }
    }
    signalled_ = false;
    co_return Wake::Signalled;
}

asio::awaitable<void> wait_until_idle(Notifier& notifier, Duration period) {
    for (;;) {
        const auto wake = co_await notifier.wait_until(Deadline::after(period));
        if (wake != Notifier::Wake::Signalled) {
            co_return;
        }
    }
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

void HttpActivity::record() {
    touch();
    activity_notify_.notify();
}

asio::awaitable<void> HttpActivity::wait_until_idle(Duration period) {
    for (;;) {
        if (!armed_.load()) {
            // Not inside the condition: g++ 12 miscompiles a co_await there in some loops.
            const auto wake = co_await activity_notify_.wait_until(Deadline::never());
            if (wake == Notifier::Wake::Cancelled) {
                co_return;
            }
            continue;
        }
        const Deadline deadline = Deadline::after(period, last_activity());
        const auto wake = co_await activity_notify_.wait_until(deadline);
        if (wake == Notifier::Wake::Cancelled) {
            co_return;
        }
        if (wake == Notifier::Wake::DeadlinePassed &&
            Deadline::after(period, last_activity()).has_passed()) {
            co_return;
        }
    }
}

}  // namespace halvern_network_proxy::activity
