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

void HttpActivity::arm() {
    if (std::exchange(armed_, true)) {
        return;
    }
    last_activity_ = std::chrono::steady_clock::now();
    activity_notify_.notify();
}

void HttpActivity::record() {
    last_activity_ = std::chrono::steady_clock::now();
    activity_notify_.notify();
}

asio::awaitable<void> HttpActivity::wait_until_idle(Duration period) {
    for (;;) {
        if (!armed_) {
            if (co_await activity_notify_.wait_until(Deadline::never()) ==
                Notifier::Wake::Cancelled) {
                co_return;
            }
            continue;
        }
        const Deadline deadline = Deadline::after(period, last_activity_);
        const auto wake = co_await activity_notify_.wait_until(deadline);
        if (wake == Notifier::Wake::Cancelled) {
            co_return;
        }
        if (wake == Notifier::Wake::DeadlinePassed &&
            Deadline::after(period, last_activity_).has_passed()) {
            co_return;
        }
    }
}

}  // namespace halvern_network_proxy::activity
