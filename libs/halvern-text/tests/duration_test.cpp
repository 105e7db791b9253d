/*
 * Exercises Duration and Deadline at their limits: the largest millisecond count, carries and
 * borrows between nanoseconds and seconds, and deadlines beyond the clock. The deadline checks
 * pass one fixed time point throughout, so the results do not depend on how long the test takes.
 */
#include "halvern_text/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using halvern_text::Deadline;
using halvern_text::Duration;

TEST(Duration, HoldsEveryMillisecondCountExactly) {
    const Duration largest = Duration::from_millis(UINT64_MAX);
    EXPECT_EQ(largest.secs(), UINT64_MAX / 1000);
    EXPECT_EQ(largest.subsec_nanos(), (UINT64_MAX % 1000) * 1'000'000);
    // The split into 18446744073709551 s and 615 ms must join again to the exact maximum, the last
    // value before clamping starts.
    EXPECT_EQ(largest.as_millis_saturating(), UINT64_MAX);
    EXPECT_EQ(Duration::from_millis(1500).secs(), 1U);
    EXPECT_EQ(Duration::from_millis(1500).subsec_nanos(), 500'000'000U);
    EXPECT_LT(Duration::from_millis(999), Duration::from_secs(1));
}

TEST(Duration, ArithmeticSaturates) {
    // max() already holds 999999999 ns, so one more carries into a full seconds counter.
    EXPECT_EQ(Duration::max().saturating_add(Duration::from_nanos(1)), Duration::max());
    EXPECT_EQ(Duration::from_millis(600).saturating_add(Duration::from_millis(600)),
              Duration::from_millis(1200));
    EXPECT_EQ(Duration::from_secs(1).saturating_sub(Duration::from_secs(2)), Duration());
    // 200000000 ns is less than 300000000, so this subtraction has to borrow a second.
    EXPECT_EQ(Duration::from_millis(1200).saturating_sub(Duration::from_millis(300)),
              Duration::from_millis(900));
    EXPECT_EQ(Duration::max().as_millis_saturating(), UINT64_MAX);
}

TEST(Deadline, BeyondTheClockNeverPasses) {
    const auto now = std::chrono::steady_clock::now();
    const Deadline far = Deadline::after(Duration::from_millis(UINT64_MAX), now);
    EXPECT_TRUE(far.is_never());
    EXPECT_FALSE(far.has_passed(now + std::chrono::hours(24 * 365 * 100)));
    EXPECT_EQ(far.remaining(now), Duration::max());

    const Deadline near = Deadline::after(Duration::from_millis(10), now);
    EXPECT_FALSE(near.is_never());
    EXPECT_FALSE(near.has_passed(now));
    // The deadline's own instant already counts as passed.
    EXPECT_TRUE(near.has_passed(now + std::chrono::milliseconds(10)));
    EXPECT_EQ(near.remaining(now), Duration::from_millis(10));
    EXPECT_EQ(near.remaining(now + std::chrono::seconds(1)), Duration());
}

}  // namespace
