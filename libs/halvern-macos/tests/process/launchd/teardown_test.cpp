// Tests of the launch teardown's steps against scripted answers.
#include "halvern_macos/process/launchd/teardown.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace {

using halvern_macos::error::MacosNetworkError;
using halvern_macos::process::coalition::CoalitionError;
using halvern_macos::process::launchd::LaunchError;
using halvern_macos::process::launchd::LaunchTeardown;
using halvern_macos::process::launchd::Operation;
using halvern_macos::process::launchd::TeardownTiming;
using halvern_macos::process::launchd::storage::StorageError;
using Clock = std::chrono::steady_clock;

// Answers taken from the front of a script; the last answer repeats.
template <class Answer>
Answer next(std::deque<Answer>& script) {
    // The answer is copied, not moved out, because a last answer stays in the script and is handed
    // out again. A script of false, false, true therefore yields false, false, true, true and so
    // on. The script must hold at least one answer, since front() on an empty deque is undefined.
    Answer answer = script.front();
    if (script.size() > 1) {
        script.pop_front();
    }
    return answer;
}

using BootoutAnswer = std::expected<void, LaunchError>;
using RoundAnswer = std::expected<bool, CoalitionError>;
using GatewayAnswer = std::expected<void, MacosNetworkError>;
using StorageAnswer = std::expected<void, StorageError>;

// The raw value is a wait status, which carries the exit code in its second byte: 1 << 8 is exit
// code 1, hence "exit status: 1" in the text expected below.
const BootoutAnswer bootout_fails =
    std::unexpected(LaunchError::launchctl(Operation::Bootout, 1 << 8));
const RoundAnswer round_fails =
    std::unexpected(CoalitionError::signal(42, halvern_sys::IoError::from_os(EPERM)));
const GatewayAnswer gateway_fails =
    std::unexpected(MacosNetworkError::runtime_shutdown_timeout(5000));
const StorageAnswer storage_fails = std::unexpected(StorageError::replaced("/s/helper.log"));

// By default each step succeeds on its first call, so a case names only the steps it wants to
// differ. Designated initializers must follow the field order here, with bootout before rounds.
struct Script {
    std::deque<BootoutAnswer> bootout{BootoutAnswer{}};
    // True means the coalition is empty and ends the rounds; false asks for another round.
    std::deque<RoundAnswer> rounds{true};
    std::deque<GatewayAnswer> gateway{GatewayAnswer{}};
    std::deque<StorageAnswer> storage{StorageAnswer{}};
};

// Resources of a launch whose steps answer from a script and are logged in the order they run.
// Like the real ones, a removed job is not booted out again and a released gateway is gone.
class ScriptedTeardown final : public LaunchTeardown {
  public:
    // The script is taken by value, so popping answers never changes the const case table it was
    // copied from.
    explicit ScriptedTeardown(Script script, TeardownTiming timing = fast)
        : LaunchTeardown(timing), script_(std::move(script)) {}

    // Keeps the wait short in the test whose coalition never empties; the default timing needs at
    // least five seconds.
    static constexpr TeardownTiming fast{std::chrono::milliseconds(300),
                                         std::chrono::milliseconds(5)};

    std::vector<std::string> log;
    // One time per round, so that a test can measure the gaps between them.
    std::vector<Clock::time_point> rounds;

  protected:
    void cancel_connection() override { log.push_back("cancel"); }
    std::expected<void, LaunchError> bootout_job() override {
        // Returns before logging, so a skipped bootout leaves no entry and the log of a retry
        // shows only work that was really done.
        if (job_removed_) {
            return {};
        }
        log.push_back("bootout");
        auto answer = next(script_.bootout);
        // Only success sets the flag. After a failure the next attempt logs a bootout again and
        // takes the following answer from the script.
        job_removed_ = answer.has_value();
        return answer;
    }
    std::expected<bool, CoalitionError> coalition_round() override {
        log.push_back("round");
        rounds.push_back(Clock::now());
        return next(script_.rounds);
    }
    std::expected<void, MacosNetworkError> shutdown_gateway() override {
        if (gateway_released_) {
            return {};
        }
        log.push_back("shutdown");
        auto answer = next(script_.gateway);
        gateway_released_ = answer.has_value();
        return answer;
    }
    // Unlike the bootout and the shutdown, this step has no guard and logs on each call, as do the
    // cancel and the rounds. An empty log after success thus shows that finish() itself stopped
    // calling them.
    std::expected<void, StorageError> cleanup_storage() override {
        log.push_back("cleanup");
        return next(script_.storage);
    }

  private:
    Script script_;
    bool job_removed_ = false;
    bool gateway_released_ = false;
};

using Log = std::vector<std::string>;

// The second attempt's fields are read only when first_error is set. A case must be finished by
// its second attempt at the latest, because the loop asserts finished() after it.
struct TeardownCase {
    std::string name;
    Script script;
    // The first attempt's log and error (none for success), then the second attempt's.
    Log first_log;
    std::optional<std::string> first_error;
    Log second_log;
    std::optional<std::string> second_error;
};

TEST(LaunchTeardown, RunsItsStepsInOrderAndRetriesOnlyWhatIsLeft) {
    // This text is spelled out to pin the wording, while the other three come from the scripted
    // errors and check that their messages pass through unchanged.
    const std::string bootout_text = "launchctl Bootout failed: exit status: 1";
    const std::string round_text = round_fails.error().message();
    const std::string gateway_text = gateway_fails.error().message();
    const std::string storage_text = storage_fails.error().message();
    const std::vector<TeardownCase> cases = {
        {"everything succeeds",
         {},
         {"cancel", "bootout", "round", "shutdown", "cleanup"},
         std::nullopt,
         {},
         std::nullopt},
        {"the coalition empties after two more rounds",
         {.rounds = {false, false, true}},
         {"cancel", "bootout", "round", "round", "round", "shutdown", "cleanup"},
         std::nullopt,
         {},
         std::nullopt},
        {"a failed bootout is reported after the coalition emptied, then retried",
         {.bootout = {bootout_fails, BootoutAnswer{}}},
         {"cancel", "bootout", "round"},
         bootout_text,
         {"cancel", "bootout", "round", "shutdown", "cleanup"},
         std::nullopt},
        {"a coalition error wins over a kept bootout error",
         {.bootout = {bootout_fails, BootoutAnswer{}}, .rounds = {round_fails, true}},
         {"cancel", "bootout", "round"},
         round_text,
         {"cancel", "bootout", "round", "shutdown", "cleanup"},
         std::nullopt},
        {"a failed gateway shutdown keeps the storage; the job is not booted out twice",
         {.gateway = {gateway_fails, GatewayAnswer{}}},
         {"cancel", "bootout", "round", "shutdown"},
         gateway_text,
         {"cancel", "round", "shutdown", "cleanup"},
         std::nullopt},
        {"a failed storage cleanup is retried with the coalition rounds; the gateway is gone",
         {.storage = {storage_fails, StorageAnswer{}}},
         {"cancel", "bootout", "round", "shutdown", "cleanup"},
         storage_text,
         {"cancel", "round", "cleanup"},
         std::nullopt},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // A fresh object for each case, since its flags and the rest of its script must survive
        // from the first attempt to the second but not into the next case.
        ScriptedTeardown teardown(item.script);
        auto first = teardown.finish();
        EXPECT_EQ(teardown.log, item.first_log);
        if (item.first_error) {
            // An assertion is needed here, not an expectation: calling error() on a successful
            // result is undefined.
            ASSERT_FALSE(first);
            EXPECT_EQ(first.error().message(), *item.first_error);
            EXPECT_FALSE(teardown.finished());
            // Clears the first attempt's entries so that second_log lists the retry alone.
            teardown.log.clear();
            auto second = teardown.finish();
            EXPECT_EQ(teardown.log, item.second_log);
            EXPECT_EQ(second.has_value(), !item.second_error);
        } else {
            ASSERT_TRUE(first) << first.error().message();
        }
        ASSERT_TRUE(teardown.finished());
        // Once finished, nothing runs again.
        teardown.log.clear();
        EXPECT_TRUE(teardown.finish());
        EXPECT_TRUE(teardown.log.empty());
    }
}

TEST(LaunchTeardown, TheKindOfEachFailureIsTheStepThatFailed) {
    struct KindCase {
        Script script;
        LaunchError::Kind kind;
    };
    // Each script fails in one step and leaves the others at success, so the kind can come only
    // from that step.
    const std::vector<KindCase> cases = {
        {{.bootout = {bootout_fails}}, LaunchError::Kind::Launchctl},
        {{.rounds = {round_fails}}, LaunchError::Kind::Coalition},
        {{.gateway = {gateway_fails}}, LaunchError::Kind::Gateway},
        {{.storage = {storage_fails}}, LaunchError::Kind::Storage},
    };
    for (const auto& item : cases) {
        ScriptedTeardown teardown(item.script);
        const auto result = teardown.finish();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), item.kind);
    }
}

TEST(LaunchTeardown, ACoalitionThatNeverEmptiesTimesOutAsCleanup) {
    // The single false repeats without end, so only the deadline can stop the rounds.
    ScriptedTeardown teardown({.rounds = {false}});
    const auto started = Clock::now();
    const auto result = teardown.finish();
    const auto elapsed = Clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), LaunchError::Kind::Timeout);
    EXPECT_EQ(result.error().operation(), Operation::Cleanup);
    EXPECT_EQ(result.error().message(), "macOS helper Cleanup exceeded its deadline");
    // Only a lower bound is checked, since a busy machine can stretch the wait by any amount.
    EXPECT_GE(elapsed, ScriptedTeardown::fast.coalition_limit);
    // Neither the gateway nor the storage is touched while the coalition may still be alive.
    EXPECT_EQ(std::count(teardown.log.begin(), teardown.log.end(), "shutdown"), 0);
    EXPECT_EQ(std::count(teardown.log.begin(), teardown.log.end(), "cleanup"), 0);
    EXPECT_FALSE(teardown.finished());
}

TEST(LaunchTeardown, KillsEveryFiveMillisecondsForFiveSecondsByDefault) {
    // The empty braces select the default timing instead of the fast one, so this test really runs
    // for five seconds or more.
    ScriptedTeardown teardown({.rounds = {false}}, TeardownTiming{});
    const auto started = Clock::now();
    const auto result = teardown.finish();
    const auto elapsed = Clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), LaunchError::Kind::Timeout);
    EXPECT_GE(elapsed, std::chrono::seconds(5));
    // With fewer than two rounds the loop below would compare nothing and pass.
    ASSERT_GE(teardown.rounds.size(), 2U);
    // A round runs at once and then at most every 5 ms: never more often.
    for (std::size_t i = 1; i < teardown.rounds.size(); ++i) {
        // Times are taken as each round begins, so this is the gap from start to start. A late
        // wake-up may lengthen it, which is why no upper limit is checked.
        EXPECT_GE(teardown.rounds[i] - teardown.rounds[i - 1], std::chrono::milliseconds(5));
    }
}

}  // namespace
