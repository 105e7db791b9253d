#pragma once

// Wake-one notification and the HTTP session's idle watchdog.
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>

#include "asio_support.hpp"

namespace halvern_network_proxy::activity {

namespace asio = boost::asio;
using detail::Deadline;
using detail::Duration;

// A wake-one notifier that keeps a signal given while nobody waits, for the next waiter. One
// waiter at a time; everything runs on the gateway's one thread.
class Notifier {
  public:
    void notify();

    enum class Wake { Signalled, DeadlinePassed, Cancelled };
    // Waits for a signal or the deadline, whichever comes first.
    asio::awaitable<Wake> wait_until(Deadline deadline);
    // Waits until `ready()` holds, asked first and after every signal; false when the wait was
    // cancelled before it held.
    template <typename Ready>
    asio::awaitable<bool> wait_for(Ready ready) {
        while (!ready()) {
            // Not inside the condition: g++ 12 miscompiles a co_await there in loops like this.
            const Wake wake = co_await wait_until(Deadline::never());
            if (wake == Wake::Cancelled) {
                co_return false;
            }
        }
        co_return true;
    }

  private:
    bool signalled_ = false;
    asio::steady_timer* waiter_ = nullptr;
};

// The last moment a relay moved bytes. Marking is a clock read; the idle wait keeps one timer
// and sets it again only when it expires before the period has passed since the last mark.
class IdleWatch {
  public:
    void mark() { last_ = std::chrono::steady_clock::now(); }
    // Returns once a whole period passes without a mark (or when cancelled).
    asio::awaitable<void> wait_until_idle(Duration period);

  private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// The session's idle watchdog: unarmed until the first upstream connection, then fed by every
// byte a tracked stream moves.
class HttpActivity {
  public:
    static std::shared_ptr<HttpActivity> create() { return std::make_shared<HttpActivity>(); }

    // Starts a full idle period the first time; later calls do nothing.
    void arm();
    void record();
    bool armed() const { return armed_.load(); }
    // Returns once an armed watchdog saw no activity for a whole period (or when cancelled);
    // never while unarmed, and without a timer while unarmed.
    asio::awaitable<void> wait_until_idle(Duration period);

  private:
    using Instant = std::chrono::steady_clock::time_point;
    void touch();
    Instant last_activity() const;

    // The lock is held only for the read or the update itself, never across a wait.
    mutable std::mutex mutex_;
    Instant last_activity_ = std::chrono::steady_clock::now();
    Notifier activity_notify_;
    std::atomic<bool> armed_{false};
};

}  // namespace halvern_network_proxy::activity
