// Tests of the recovery thread and of releasing a launch's resources.
#include "process/launchd/recovery.hpp"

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

#include "halvern_sys/thread_name.hpp"

namespace {

using halvern_macos::process::launchd::hand_to_recovery;
using halvern_macos::process::launchd::LaunchError;
using halvern_macos::process::launchd::LaunchTeardown;
using halvern_macos::process::launchd::Operation;
using halvern_macos::process::launchd::recoveries_in_flight;
using halvern_macos::process::launchd::recovery_thread_name;
using halvern_macos::process::launchd::RecoveryTiming;
using halvern_macos::process::launchd::RecoveryWork;
using halvern_macos::process::launchd::release_resources;
using halvern_macos::process::launchd::ResourcesRecovery;
using halvern_sys::kernel_thread_name;
using Clock = std::chrono::steady_clock;

// A requested thread name and the name the kernel is expected to hold for it.
struct KernelNameCase {
    std::string name;
    std::string kernel;
};

// Linux keeps at most 15 bytes of a thread name, so longer names are cut to their last 15. Cut
// from the front, the two gateway names would both become "halvern-macos-n"; their tails,
// "network-gateway" and "ateway-recovery", stay distinct. A name of exactly 15 bytes, a shorter
// one and an empty one pass unchanged.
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
        EXPECT_EQ(kernel_thread_name(name), kernel) << name;
    }
}

// Runs on a thread of its own so that the test program's main thread keeps its name. The join
// comes before `seen` is read, so the string needs no lock.
TEST(ThreadName, NamesTheCallingThreadEvenWhenTheNameIsLong) {
    std::string seen;
    std::thread([&] {
        halvern_sys::name_current_thread("halvern-macos-network-gateway");
        // thread-self resolves to the thread that reads it, whereas /proc/self/comm would give the
        // main thread's name.
        std::ifstream comm("/proc/thread-self/comm");
        std::getline(comm, seen);
    }).join();
    EXPECT_EQ(seen, "network-gateway");
}

// What the test sees of a recovery work: each attempt (its time and thread name) and the
// destruction. The work itself belongs to the recovery thread.
struct Observed {
    // Guards the fields below once the work has been handed over; `changed` is notified after
    // updates that a test may be waiting for.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Clock::time_point> attempts;
    std::string thread_name;
    bool destroyed = false;
    // Tells a work released after its successful attempt from one dropped before it got there.
    bool destroyed_after_success = false;
    // Set before the hand-over. The first attempt then blocks until `released` becomes true, so a
    // test that sets this must also release it.
    bool hold_first_attempt = false;
    bool released = false;

    template <class Predicate>
    bool wait_for(Predicate predicate, std::chrono::seconds limit = std::chrono::seconds(30)) {
        // The predicate runs with the lock held and must not take it again. It is checked before
        // the first sleep, so a change notified earlier is not missed. The result is false if it
        // still does not hold at the limit.
        std::unique_lock guard(lock);
        return changed.wait_for(guard, limit, predicate);
    }
};

// Fails `failures` attempts (throwing on those listed in `throwing`), then succeeds.
class ScriptedWork final : public RecoveryWork {
  public:
    // Attempts are numbered from 0, so `failures` is also the number of the first one that can
    // succeed: with 3, attempts 0, 1 and 2 fail and the fourth call returns true.
    ScriptedWork(std::shared_ptr<Observed> observed, int failures, std::vector<int> throwing = {})
        : observed_(std::move(observed)), failures_(failures), throwing_(std::move(throwing)) {}
    ~ScriptedWork() override {
        // The guard unlocks at the end of the body, before the member observed_ is destroyed, so
        // the mutex outlives its use even if this work holds the last reference.
        std::lock_guard guard(observed_->lock);
        observed_->destroyed = true;
        observed_->destroyed_after_success = succeeded_;
        observed_->changed.notify_all();
    }

    bool attempt() override {
        std::unique_lock guard(observed_->lock);
        // Taken before the push, so the first attempt has number 0.
        const int number = static_cast<int>(observed_->attempts.size());
        observed_->attempts.push_back(Clock::now());
        std::ifstream comm("/proc/thread-self/comm");
        std::getline(comm, observed_->thread_name);
        // Notified before the possible hold below, so a test can see that the attempt has begun
        // while it is still blocked.
        observed_->changed.notify_all();
        if (number == 0 && observed_->hold_first_attempt) {
            // Waiting gives up the lock, which lets the test inspect the state and set `released`.
            observed_->changed.wait(guard, [&] { return observed_->released; });
        }
        // Throws before succeeded_ is assigned, so a throwing attempt never counts as a success.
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

// The work belongs to the recovery thread, so the test waits for its destruction, the last thing
// it can observe, and only then checks the attempts.
TEST(Recovery, RetriesUntilTheTeardownSucceedsThenReleasesTheWorkOnItsOwnThread) {
    auto observed = std::make_shared<Observed>();
    const RecoveryTiming fast{std::chrono::milliseconds(20)};
    ASSERT_TRUE(hand_to_recovery(std::make_unique<ScriptedWork>(observed, 3), fast));
    ASSERT_TRUE(observed->wait_for([&] { return observed->destroyed; }));
    std::lock_guard guard(observed->lock);
    // Three failures and the success that ends the retries.
    EXPECT_EQ(observed->attempts.size(), 4U);
    EXPECT_TRUE(observed->destroyed_after_success);
    EXPECT_EQ(observed->thread_name, "lition-recovery");
    for (std::size_t i = 1; i < observed->attempts.size(); ++i) {
        // The times are taken as attempts start, so the distance between two neighbours includes
        // the whole retry interval. Only a lower bound is checked, as a busy machine may stretch
        // it.
        EXPECT_GE(observed->attempts[i] - observed->attempts[i - 1], fast.retry_interval);
    }
}

// Attempts 0 and 1 throw and attempt 2 succeeds, which makes three. An exception that left the
// thread's function would end the whole program through std::terminate, so the recovery has to
// catch it and retry.
TEST(Recovery, AnAttemptThatThrowsIsAFailedAttempt) {
    auto observed = std::make_shared<Observed>();
    const RecoveryTiming fast{std::chrono::milliseconds(10)};
    ASSERT_TRUE(
        hand_to_recovery(std::make_unique<ScriptedWork>(observed, 2, std::vector{0, 1}), fast));
    ASSERT_TRUE(observed->wait_for([&] { return observed->destroyed; }));
    std::lock_guard guard(observed->lock);
    EXPECT_EQ(observed->attempts.size(), 3U);
    EXPECT_TRUE(observed->destroyed_after_success);
}

TEST(Recovery, TheCallerReturnsWhileTheFirstAttemptStillRuns) {
    auto observed = std::make_shared<Observed>();
    // Needs no lock, as no other thread knows the object yet.
    observed->hold_first_attempt = true;
    ASSERT_TRUE(hand_to_recovery(std::make_unique<ScriptedWork>(observed, 0)));
    // The caller is back although the attempt is held: release never waits for recovery.
    ASSERT_TRUE(observed->wait_for([&] { return !observed->attempts.empty(); }));
    // The thread counts as in flight until it has released its work.
    EXPECT_GE(recoveries_in_flight(), 1U);
    {
        // The lock is free although the attempt is still running, because its wait released it.
        // The work must still exist here; setting `released` then lets the attempt succeed and the
        // work be destroyed.
        std::lock_guard guard(observed->lock);
        EXPECT_FALSE(observed->destroyed);
        observed->released = true;
        observed->changed.notify_all();
    }
    ASSERT_TRUE(observed->wait_for([&] { return observed->destroyed; }));
}

// Passes no timing, so the default interval applies. Two failures mean two pauses, which makes
// this test take at least two seconds.
TEST(Recovery, RetriesOnceASecondByDefault) {
    auto observed = std::make_shared<Observed>();
    ASSERT_TRUE(hand_to_recovery(std::make_unique<ScriptedWork>(observed, 2)));
    ASSERT_TRUE(observed->wait_for([&] { return observed->destroyed; }));
    std::lock_guard guard(observed->lock);
    ASSERT_EQ(observed->attempts.size(), 3U);
    EXPECT_GE(observed->attempts[1] - observed->attempts[0], std::chrono::seconds(1));
    EXPECT_GE(observed->attempts[2] - observed->attempts[1], std::chrono::seconds(1));
}

// Launch resources whose job bootout fails a given number of times; the test sees whether, where
// and after what they were destroyed.
struct ResourcesSeen {
    std::mutex lock;
    std::condition_variable changed;
    int attempts = 0;
    bool destroyed = false;
    bool finished_when_destroyed = false;
    std::thread::id destroyed_on;
    // Address of the newest FakeResources that shares this record. Moving creates a new object, so
    // both constructors update it; the last test needs it to free an object that nothing else
    // owns.
    class FakeResources* self = nullptr;
};

// Bootout is the one step that can fail; the others succeed at once. The number of bootout calls
// therefore shows how often the teardown was tried.
class FakeResources final : public LaunchTeardown {
  public:
    // A moved-from value has nothing left to tear down and reports nothing.
    FakeResources(FakeResources&& other) noexcept
        : LaunchTeardown(std::move(other)),
          seen_(std::move(other.seen_)),
          failures_(other.failures_) {
        // The base constructor moves only the base part, so other.seen_ was still valid when it
        // was moved into this object. It is null afterwards, which is how the destructor
        // recognises a moved-from value.
        seen_->self = this;
    }
    FakeResources(std::shared_ptr<ResourcesSeen> seen, int failures)
        : LaunchTeardown({std::chrono::milliseconds(100), std::chrono::milliseconds(1)}),
          seen_(std::move(seen)),
          failures_(failures) {
        seen_->self = this;
    }
    ~FakeResources() {
        if (!seen_) {
            return;
        }
        std::lock_guard guard(seen_->lock);
        seen_->destroyed = true;
        // The base part is still alive while this destructor runs, so its finished() can be asked
        // here.
        seen_->finished_when_destroyed = finished();
        seen_->destroyed_on = std::this_thread::get_id();
        seen_->changed.notify_all();
    }

  protected:
    void cancel_connection() override {}
    std::expected<void, LaunchError> bootout_job() override {
        std::lock_guard guard(seen_->lock);
        // Compares the old count and then raises it: with failures_ at 2, calls 0 and 1 fail and
        // the third succeeds, leaving `attempts` at 3.
        if (seen_->attempts++ < failures_) {
            // A raw wait status that stands for exit status 1.
            return std::unexpected(LaunchError::launchctl(Operation::Bootout, 1 << 8));
        }
        return {};
    }
    std::expected<bool, halvern_macos::process::coalition::CoalitionError> coalition_round()
        override {
        return true;
    }
    std::expected<void, halvern_macos::error::MacosNetworkError> shutdown_gateway() override {
        return {};
    }
    std::expected<void, halvern_macos::process::launchd::storage::StorageError> cleanup_storage()
        override {
        return {};
    }

  private:
    std::shared_ptr<ResourcesSeen> seen_;
    int failures_;
};

// The teardown is complete before the release, so nothing is left for a recovery thread. The
// destruction happens inside the call, which is why the checks follow without a wait.
TEST(ReleaseResources, FinishedResourcesAreReleasedAtOnceByTheCaller) {
    auto seen = std::make_shared<ResourcesSeen>();
    auto resources = std::make_unique<FakeResources>(seen, 0);
    ASSERT_TRUE(resources->finish());
    release_resources(std::move(resources));
    std::lock_guard guard(seen->lock);
    EXPECT_TRUE(seen->destroyed);
    EXPECT_EQ(seen->destroyed_on, std::this_thread::get_id());
}

TEST(ReleaseResources, UnfinishedResourcesAreTornDownByTheRecoveryThread) {
    auto seen = std::make_shared<ResourcesSeen>();
    release_resources(std::make_unique<FakeResources>(seen, 2),
                      RecoveryTiming{std::chrono::milliseconds(10)});
    std::unique_lock guard(seen->lock);
    ASSERT_TRUE(
        seen->changed.wait_for(guard, std::chrono::seconds(30), [&] { return seen->destroyed; }));
    // Two refused bootouts and the one that succeeds.
    EXPECT_EQ(seen->attempts, 3);
    EXPECT_TRUE(seen->finished_when_destroyed);
    // The destructor must run on another thread, so the caller is not held up by the retries.
    EXPECT_NE(seen->destroyed_on, std::this_thread::get_id());
}

// Resources inside an optional cannot change owner by pointer, so they are moved out. The
// moved-from value left in the slot is destroyed without reporting; otherwise `destroyed` could be
// set before the real teardown had finished.
TEST(ReleaseResources, ResourcesHeldInPlaceAreMovedToTheRecoveryThread) {
    auto seen = std::make_shared<ResourcesSeen>();
    std::optional<FakeResources> slot;
    slot.emplace(seen, 1);
    release_resources(slot, RecoveryTiming{std::chrono::milliseconds(10)});
    // The slot is already empty when the call returns, whether or not the recovery has finished.
    EXPECT_FALSE(slot);
    std::unique_lock guard(seen->lock);
    ASSERT_TRUE(
        seen->changed.wait_for(guard, std::chrono::seconds(30), [&] { return seen->destroyed; }));
    EXPECT_EQ(seen->attempts, 2);
    EXPECT_TRUE(seen->finished_when_destroyed);
    EXPECT_NE(seen->destroyed_on, std::this_thread::get_id());
}

TEST(ReleaseResources, ResourcesThatNoThreadFinishedAreLeftInPlace) {
    auto seen = std::make_shared<ResourcesSeen>();
    {
        // What a recovery thread that could not be started leaves: its work, destroyed unfinished.
        ResourcesRecovery<FakeResources> work(std::make_unique<FakeResources>(seen, 5));
        // One attempt against five planned failures leaves the teardown unfinished when `work`
        // goes out of scope.
        EXPECT_FALSE(work.attempt());
    }
    {
        std::lock_guard guard(seen->lock);
        // The recovery work is gone by now, yet the unfinished resources it held must not have
        // been destroyed with it.
        EXPECT_FALSE(seen->destroyed);
    }
    // The test itself frees what production code deliberately leaves alone.
    delete seen->self;
}

}  // namespace
