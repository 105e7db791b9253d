/*
 * Checks how long thread names are shortened for the kernel and how a failed teardown is retried
 * in the background. The recovery tests hand a scripted work to hand_to_recovery, which takes
 * ownership and runs the attempts on a thread of its own. Work and test share an Observed through
 * a shared_ptr, so the record outlives the work. The test waits on its condition variable until
 * the work is destroyed, then reads the record under its lock.
 */
#include "process/recovery.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "thread_name.hpp"

namespace {

using halvern_macos::process::launchd::hand_to_recovery;
using halvern_macos::process::launchd::recovery_thread_name;
using halvern_macos::process::launchd::RecoveryTiming;
using halvern_macos::process::launchd::RecoveryWork;
using halvern_macos::thread_name::kernel_name;
using Clock = std::chrono::steady_clock;

struct KernelNameCase {
    std::string name;
    std::string kernel;
};

// The kernel keeps 15 bytes of a thread name, so the last 15 are used. Both gateway names begin
// with "halvern-macos-n" and would look alike if the head were kept.
TEST(ThreadName, KeepsTheDistinctiveTail) {
    const std::vector<KernelNameCase> cases = {
        {"halvern-macos-network-gateway", "network-gateway"},
        {"halvern-macos-network-gateway-recovery", "ateway-recovery"},
        {std::string(recovery_thread_name), "lition-recovery"},
        {"exactly-15-byte", "exactly-15-byte"},
        {"short", "short"},
        {"", ""},
    };
    for (const auto& [name, kernel] : cases) {
        EXPECT_EQ(kernel_name(name), kernel) << name;
    }
}

TEST(ThreadName, NamesTheCallingThreadEvenWhenTheNameIsLong) {
    std::string seen;
    // A separate thread keeps the test runner's own name unchanged, and the join lets seen be read
    // without a lock.
    std::thread([&] {
        halvern_macos::thread_name::name_current_thread("halvern-macos-network-gateway");
        std::ifstream comm("/proc/thread-self/comm");
        std::getline(comm, seen);
    }).join();
    EXPECT_EQ(seen, "network-gateway");
}

// What the test sees of a recovery work: each attempt (its time and thread name) and the
// destruction. The work itself belongs to the recovery thread.
struct Observed {
    // Guards the fields below, which the recovery thread writes while the test reads.
    std::mutex lock;
    // Signals new attempts, the destruction and the release alike, so waiters test a predicate and
    // notifiers use notify_all.
    std::condition_variable changed;
    std::vector<Clock::time_point> attempts;
    std::string thread_name;
    bool destroyed = false;
    bool destroyed_after_success = false;
    bool hold_first_attempt = false;
    bool released = false;

    // The predicate runs with the lock held, so it reads fields directly and must not lock again.
    // False means the limit passed, which turns a hang into a failed assertion.
    template <class Predicate>
    bool wait_for(Predicate predicate, std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, predicate);
    }
};

// Fails `failures` attempts (throwing on those listed in `throwing`), then succeeds.
class ScriptedWork final : public RecoveryWork {
  public:
    ScriptedWork(std::shared_ptr<Observed> observed, int failures, std::vector<int> throwing = {})
        : observed_(std::move(observed)), failures_(failures), throwing_(std::move(throwing)) {}
    // The guard is gone before the members are destroyed, so the mutex is unlocked while observed_
    // still keeps it alive.
    ~ScriptedWork() override {
        std::lock_guard guard(observed_->lock);
        observed_->destroyed = true;
        observed_->destroyed_after_success = succeeded_;
        observed_->changed.notify_all();
    }

    bool attempt() override {
        std::unique_lock guard(observed_->lock);
        // Attempts count from 0: with failures_ at 3, numbers 0, 1 and 2 fail and number 3
        // succeeds.
        const int number = static_cast<int>(observed_->attempts.size());
        observed_->attempts.push_back(Clock::now());
        std::ifstream comm("/proc/thread-self/comm");
        std::getline(comm, observed_->thread_name);
        observed_->changed.notify_all();
        if (number == 0 && observed_->hold_first_attempt) {
            // Waiting gives up the lock, so the test can look at the record and set released.
            observed_->changed.wait(guard, [&] { return observed_->released; });
        }
        if (std::find(throwing_.begin(), throwing_.end(), number) != throwing_.end()) {
            throw std::runtime_error("attempt failed by throwing");
        }
        succeeded_ = number >= failures_;
        return succeeded_;
    }

  private:
    std::shared_ptr<Observed> observed_;
    int failures_;
    std::vector<int> throwing_;
    bool succeeded_ = false;
};

TEST(Recovery, RetriesUntilTheTeardownSucceedsThenReleasesTheWorkOnItsOwnThread) {
    auto observed = std::make_shared<Observed>();
    const RecoveryTiming fast{std::chrono::milliseconds(20)};
    ASSERT_TRUE(hand_to_recovery(std::make_unique<ScriptedWork>(observed, 3), fast));
    ASSERT_TRUE(observed->wait_for([&] { return observed->destroyed; }));
    std::lock_guard guard(observed->lock);
    // Three failures and the success that ends them.
    EXPECT_EQ(observed->attempts.size(), 4U);
    EXPECT_TRUE(observed->destroyed_after_success);
    EXPECT_EQ(observed->thread_name, "lition-recovery");
    for (std::size_t i = 1; i < observed->attempts.size(); ++i) {
        EXPECT_GE(observed->attempts[i] - observed->attempts[i - 1], fast.retry_interval);
    }
}

TEST(Recovery, AnAttemptThatThrowsIsAFailedAttempt) {
    auto observed = std::make_shared<Observed>();
    const RecoveryTiming fast{std::chrono::milliseconds(10)};
    // Attempts 0 and 1 throw and number 2 succeeds, so three are recorded; a throw must neither
    // end the thread nor lose the work.
    ASSERT_TRUE(
        hand_to_recovery(std::make_unique<ScriptedWork>(observed, 2, std::vector{0, 1}), fast));
    ASSERT_TRUE(observed->wait_for([&] { return observed->destroyed; }));
    std::lock_guard guard(observed->lock);
    EXPECT_EQ(observed->attempts.size(), 3U);
    EXPECT_TRUE(observed->destroyed_after_success);
}

TEST(Recovery, TheCallerReturnsWhileTheFirstAttemptStillRuns) {
    auto observed = std::make_shared<Observed>();
    observed->hold_first_attempt = true;
    // Were the attempt run on the caller's thread, this call would never return, since released is
    // set further down.
    ASSERT_TRUE(hand_to_recovery(std::make_unique<ScriptedWork>(observed, 0)));
    // The caller is back although the attempt is held: release never waits for recovery.
    ASSERT_TRUE(observed->wait_for([&] { return !observed->attempts.empty(); }));
    {
        std::lock_guard guard(observed->lock);
        EXPECT_FALSE(observed->destroyed);
        observed->released = true;
        observed->changed.notify_all();
    }
    ASSERT_TRUE(observed->wait_for([&] { return observed->destroyed; }));
}

TEST(Recovery, RetriesOnceASecondByDefault) {
    auto observed = std::make_shared<Observed>();
    ASSERT_TRUE(hand_to_recovery(std::make_unique<ScriptedWork>(observed, 2)));
    ASSERT_TRUE(observed->wait_for([&] { return observed->destroyed; }));
    std::lock_guard guard(observed->lock);
    ASSERT_EQ(observed->attempts.size(), 3U);
    // Gaps are measured between the starts of attempts, with no upper limit, so load cannot fail
    // the test.
    EXPECT_GE(observed->attempts[1] - observed->attempts[0], std::chrono::seconds(1));
    EXPECT_GE(observed->attempts[2] - observed->attempts[1], std::chrono::seconds(1));
}

}  // namespace
