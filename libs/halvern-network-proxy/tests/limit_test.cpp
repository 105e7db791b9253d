// The reusable limit of a session's successive waits: it fires for the limit armed last, never
// before that limit has passed and never once its scope has ended. Times are checked from below
// only, except where a limit must beat one thirty seconds away.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>

#include "asio_support.hpp"

namespace {

namespace asio = boost::asio;
using halvern_network_proxy::detail::Deadline;
using halvern_network_proxy::detail::ReusableLimit;
using halvern_text::Duration;
using Clock = std::chrono::steady_clock;

const Duration kFar = Duration::from_secs(30);

struct Step {
    const char* name;
    // Armed and ended at once, before the limit under test is armed.
    std::optional<Duration> ended_before;
    Duration limit;
    bool scope_kept;
    bool fires;
};

TEST(ReusableLimit, FiresForTheLimitArmedLastAndOnlyWithinItsScope) {
    const Step steps[] = {
        {"alone", std::nullopt, Duration::from_millis(20), true, true},
        {"after a longer one ended", kFar, Duration::from_millis(20), true, true},
        {"after a shorter one ended", Duration::from_millis(5), Duration::from_millis(60), true,
         true},
        {"its scope ended", std::nullopt, Duration::from_millis(20), false, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        asio::io_context context;
        ReusableLimit limit(context.get_executor());
        std::optional<Clock::time_point> fired_at;
        if (step.ended_before) {
            const auto ended = limit.arm(Deadline::after(*step.ended_before),
                                         [&fired_at] { fired_at = Clock::now(); });
        }
        const auto armed_at = Clock::now();
        const auto record = [&fired_at] { fired_at = Clock::now(); };
        if (step.scope_kept) {
            const auto scope = limit.arm(Deadline::after(step.limit), record);
            context.run_for(std::chrono::seconds(1));
            EXPECT_EQ(scope.fired(), step.fires);
        } else {
            { const auto scope = limit.arm(Deadline::after(step.limit), record); }
            context.run_for(std::chrono::seconds(1));
        }
        ASSERT_EQ(fired_at.has_value(), step.fires);
        if (fired_at) {
            EXPECT_GE(*fired_at - armed_at, step.limit.to_steady_saturating());
        }
    }
}

}  // namespace
