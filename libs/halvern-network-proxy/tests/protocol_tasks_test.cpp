// The two pieces of state one HTTP session shares with everything it starts: its task set and
// its idle watchdog. No assertion here measures speed: short periods decide which of two waits
// ends first, and the watchdog's periods are checked only from below.
#include "protocol_tasks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <chrono>
#include <stdexcept>

#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
using halvern_network_proxy::GatewayError;
using halvern_network_proxy::activity::HttpActivity;
using halvern_network_proxy::detail::kAwaitTuple;
using halvern_network_proxy::http::ProtocolTaskHandle;
using halvern_network_proxy::http::ProtocolTasks;
using halvern_network_proxy::http::TaskResult;
using halvern_text::Duration;

// Far longer than any test: a task still waiting this long was not aborted.
const Duration kForever = Duration::from_secs(30);

// What became of one task's wait.
struct Probe {
    bool completed = false;
    bool aborted = false;
};

asio::awaitable<void> sleep(Duration period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    halvern_network_proxy::detail::expire_after(timer, period);
    co_await timer.async_wait(kAwaitTuple);
}

// Waits for `period`, then ends with `result`; an abort cuts the wait short.
asio::awaitable<TaskResult> waiting_task(std::shared_ptr<Probe> probe, Duration period,
                                         TaskResult result) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    halvern_network_proxy::detail::expire_after(timer, period);
    auto [error] = co_await timer.async_wait(kAwaitTuple);
    probe->aborted = error == asio::error::operation_aborted;
    probe->completed = !error;
    co_return result;
}

asio::awaitable<TaskResult> throwing_task() {
    co_await sleep(Duration::from_millis(1));
    throw std::runtime_error("boom");
}

TaskResult failure(const char* reason) {
    return std::unexpected(GatewayError::invalid_http_request(reason));
}

// 0 when the first wait ends first, 1 when the second does.
template <typename First, typename Second>
asio::awaitable<std::size_t> first_of(asio::awaitable<First> first,
                                      asio::awaitable<Second> second) {
    const auto executor = co_await asio::this_coro::executor;
    auto result = co_await asio::experimental::make_parallel_group(
                      asio::co_spawn(executor, std::move(first), asio::deferred),
                      asio::co_spawn(executor, std::move(second), asio::deferred))
                      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    co_return std::get<0>(result)[0];
}

class ProtocolTasksTest : public testing::Test {
  protected:
    template <typename T>
    T run(asio::awaitable<T> coroutine) {
        return halvern_test::run_to_end(context_, std::move(coroutine));
    }
    void run_all() {
        context_.restart();
        context_.run();
    }
    void pause(Duration period) {
        asio::co_spawn(context_, sleep(period), asio::detached);
        run_all();
    }

    asio::io_context context_;
    ProtocolTasks tasks_ = ProtocolTasks::create(context_.get_executor());
};

TEST_F(ProtocolTasksTest, FinishTakesTheNewestErrorAndAbortsWhatIsLeft) {
    auto oldest = std::make_shared<Probe>();
    auto second = std::make_shared<Probe>();
    auto third = std::make_shared<Probe>();
    tasks_.spawn(waiting_task(oldest, kForever, TaskResult{}));
    // The second fails before the third does; the third is still the one reported.
    tasks_.spawn(waiting_task(second, Duration::from_millis(0), failure("second")));
    tasks_.spawn(waiting_task(third, Duration::from_millis(20), failure("third")));
    const TaskResult result = run(tasks_.finish());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().reason(), "third");
    run_all();
    EXPECT_TRUE(oldest->aborted);
    EXPECT_TRUE(second->completed);
    EXPECT_TRUE(third->completed);
    // The set was emptied: a second finish has nothing to wait for.
    EXPECT_TRUE(run(tasks_.finish()).has_value());
}

TEST_F(ProtocolTasksTest, FinishAwaitsEveryTaskThatSucceeds) {
    EXPECT_TRUE(run(tasks_.finish()).has_value());
    auto first = std::make_shared<Probe>();
    auto second = std::make_shared<Probe>();
    tasks_.spawn(waiting_task(first, Duration::from_millis(20), TaskResult{}));
    tasks_.spawn(waiting_task(second, Duration::from_millis(0), TaskResult{}));
    EXPECT_TRUE(run(tasks_.finish()).has_value());
    EXPECT_TRUE(first->completed);
    EXPECT_TRUE(second->completed);
}

// A long session leaves its ended tasks behind as it goes: the failure among them is still the
// one finish reports, however many successes ended after it.
TEST_F(ProtocolTasksTest, AFailureOutlivesTheSuccessesThatEndAfterIt) {
    tasks_.spawn(
        waiting_task(std::make_shared<Probe>(), Duration::from_millis(0), failure("early")));
    pause(Duration::from_millis(1));
    for (int i = 0; i < 50; ++i) {
        tasks_.spawn(
            waiting_task(std::make_shared<Probe>(), Duration::from_millis(0), TaskResult{}));
        pause(Duration::from_millis(0));
    }
    const TaskResult result = run(tasks_.finish());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().reason(), "early");
}

TEST_F(ProtocolTasksTest, AbnormalEndsBecomeProtocolTaskErrors) {
    tasks_.spawn(throwing_task());
    const TaskResult thrown = run(tasks_.finish());
    ASSERT_FALSE(thrown.has_value());
    EXPECT_EQ(thrown.error().kind(), GatewayError::Kind::ProtocolTask);
    EXPECT_EQ(thrown.error().message(), "gateway protocol task failed: task failed: boom");

    const auto handle = ProtocolTaskHandle::spawn(
        context_.get_executor(), waiting_task(std::make_shared<Probe>(), kForever, TaskResult{}));
    handle.abort();
    const TaskResult cancelled = run(handle.join());
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().message(), "gateway protocol task failed: task was cancelled");
}

TEST_F(ProtocolTasksTest, AbortStopsEveryTaskAndEmptiesTheSet) {
    auto first = std::make_shared<Probe>();
    auto second = std::make_shared<Probe>();
    tasks_.spawn(waiting_task(first, kForever, TaskResult{}));
    tasks_.spawn(waiting_task(second, kForever, failure("never reported")));
    tasks_.abort();
    run_all();
    EXPECT_TRUE(first->aborted);
    EXPECT_TRUE(second->aborted);
    EXPECT_TRUE(run(tasks_.finish()).has_value());
}

TEST_F(ProtocolTasksTest, ReleasingTheLastHandleAbortsTheTasks) {
    auto kept = std::make_shared<Probe>();
    auto dropped = std::make_shared<Probe>();
    {
        auto set = ProtocolTasks::create(context_.get_executor());
        auto copy = set;
        copy.spawn(waiting_task(kept, Duration::from_millis(10), TaskResult{}));
        // One copy gone, the other still holds the set: nothing is aborted.
        copy = ProtocolTasks::create(context_.get_executor());
        EXPECT_TRUE(run(set.finish()).has_value());
        set.spawn(waiting_task(dropped, kForever, TaskResult{}));
    }
    run_all();
    EXPECT_TRUE(kept->completed);
    EXPECT_TRUE(dropped->aborted);
}

TEST_F(ProtocolTasksTest, ADroppedFinishAbortsTheTasksItTook) {
    auto older = std::make_shared<Probe>();
    auto newer = std::make_shared<Probe>();
    tasks_.spawn(waiting_task(older, kForever, TaskResult{}));
    tasks_.spawn(waiting_task(newer, kForever, TaskResult{}));
    // As the session's finish does when its watchdog fires.
    EXPECT_EQ(run(first_of(tasks_.finish(), sleep(Duration::from_millis(10)))), 1U);
    run_all();
    EXPECT_TRUE(older->aborted);
    EXPECT_TRUE(newer->aborted);
}

asio::awaitable<void> until_idle(std::shared_ptr<HttpActivity> activity, Duration period) {
    co_await activity->wait_until_idle(period);
}

class HttpActivityTest : public ProtocolTasksTest {
  protected:
    std::shared_ptr<HttpActivity> activity_ = HttpActivity::create();
};

TEST_F(HttpActivityTest, AnUnarmedWatchdogNeverFires) {
    activity_->record();
    EXPECT_EQ(run(first_of(until_idle(activity_, Duration::from_millis(1)),
                           sleep(Duration::from_millis(50)))),
              1U);
    EXPECT_FALSE(activity_->armed());
}

// The watchdog's own promise, checked from below so that a slow machine cannot fail it: it
// never reports idle before a whole period has passed since the last activity.
std::chrono::steady_clock::duration as_clock(Duration period) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(period.as_millis_saturating()));
}

TEST_F(HttpActivityTest, ArmingStartsAFullPeriodOnlyTheFirstTime) {
    // Long unarmed: without arming's fresh start the first period would be over at once.
    pause(Duration::from_millis(80));
    const auto armed_at = std::chrono::steady_clock::now();
    activity_->arm();
    EXPECT_EQ(run(first_of(until_idle(activity_, Duration::from_millis(60)), sleep(kForever))), 0U);
    EXPECT_GE(std::chrono::steady_clock::now() - armed_at, as_clock(Duration::from_millis(60)));

    // A second arm neither moves the last activity nor signals: idle is reported at once, long
    // before a rival that a fresh 60 ms period would let win.
    activity_->arm();
    EXPECT_EQ(run(first_of(until_idle(activity_, Duration::from_millis(60)),
                           sleep(Duration::from_millis(30)))),
              0U);
}

TEST_F(HttpActivityTest, ARecordPostponesTheReturnByAWholePeriod) {
    activity_->arm();
    // Past the middle of the first period, so that without the record it would end within
    // 20 ms of it.
    pause(Duration::from_millis(40));
    const auto recorded_at = std::chrono::steady_clock::now();
    activity_->record();
    EXPECT_EQ(run(first_of(until_idle(activity_, Duration::from_millis(60)), sleep(kForever))), 0U);
    EXPECT_GE(std::chrono::steady_clock::now() - recorded_at, as_clock(Duration::from_millis(60)));
    EXPECT_EQ(run(first_of(until_idle(activity_, Duration::from_millis(20)), sleep(kForever))), 0U);
}

}  // namespace
