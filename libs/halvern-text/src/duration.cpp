/*
 * Does saturating arithmetic on spans of seconds plus nanoseconds, and builds deadlines from them.
 * Deadline::after turns a span into clock ticks and compares them with the room left on the clock.
 * A span that does not fit gives the never state, which has_passed and remaining test before they
 * look at the time point.
 */
#include "halvern_text/duration.hpp"

#include <limits>

namespace halvern_text {

namespace {

using Rep = std::chrono::steady_clock::rep;
using Period = std::chrono::steady_clock::period;
static_assert(Period::num == 1, "steady clock ticks are expected to be fractions of a second");

// The assertion above makes the denominator alone the tick rate: a period of 1/1000000000 gives
// 1000000000 ticks a second.
constexpr std::uint64_t kTicksPerSecond = static_cast<std::uint64_t>(Period::den);

}  // namespace

std::uint64_t Duration::as_millis_saturating() const {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t from_nanos = nanos_ / 1'000'000U;
    // The bound is rearranged so that the test itself cannot overflow. For 2^64-1 ms, secs_ is
    // 18446744073709551 and from_nanos 615; the quotient is also 18446744073709551, so the value
    // still fits.
    if (secs_ > (kMax - from_nanos) / 1000) {
        return kMax;
    }
    return secs_ * 1000 + from_nanos;
}

Duration Duration::saturating_add(Duration other) const {
    std::uint64_t secs = secs_;
    // Both parts are below 1000000000, so the sum fits 32 bits and one carry is enough.
    std::uint32_t nanos = nanos_ + other.nanos_;
    if (nanos >= 1'000'000'000U) {
        nanos -= 1'000'000'000U;
        if (secs == UINT64_MAX) {
            return max();
        }
        ++secs;
    }
    if (secs > UINT64_MAX - other.secs_) {
        return max();
    }
    return Duration(secs + other.secs_, nanos);
}

Duration Duration::saturating_sub(Duration other) const {
    // Past this return the difference is positive, so a borrow below cannot take secs under zero.
    // 1.2 s less 0.3 s borrows: secs goes from 1 to 0 and nanos is 1200000000 - 300000000 =
    // 900000000.
    if (*this <= other) {
        return Duration();
    }
    std::uint64_t secs = secs_ - other.secs_;
    std::uint32_t nanos = nanos_;
    if (nanos < other.nanos_) {
        --secs;
        nanos += 1'000'000'000U;
    }
    return Duration(secs, nanos - other.nanos_);
}

std::chrono::steady_clock::duration Duration::to_steady_saturating() const {
    constexpr auto kMaxTicks = static_cast<std::uint64_t>(std::numeric_limits<Rep>::max());
    // Multiplying before dividing keeps the precision; a part finer than one tick is dropped.
    const std::uint64_t sub_ticks =
        static_cast<std::uint64_t>(nanos_) * kTicksPerSecond / 1'000'000'000U;
    if (secs_ > (kMaxTicks - sub_ticks) / kTicksPerSecond) {
        return std::chrono::steady_clock::duration::max();
    }
    return std::chrono::steady_clock::duration(
        static_cast<Rep>(secs_ * kTicksPerSecond + sub_ticks));
}

Duration Duration::from_steady(std::chrono::steady_clock::duration span) {
    // Must come before the cast to unsigned, which would turn a negative count into a huge one.
    if (span.count() <= 0) {
        return Duration();
    }
    const auto ticks = static_cast<std::uint64_t>(span.count());
    const std::uint64_t secs = ticks / kTicksPerSecond;
    const std::uint64_t rest = ticks % kTicksPerSecond;
    return Duration(secs, static_cast<std::uint32_t>(rest * 1'000'000'000U / kTicksPerSecond));
}

Deadline Deadline::after(Duration span) {
    return after(span, std::chrono::steady_clock::now());
}

Deadline Deadline::after(Duration span, std::chrono::steady_clock::time_point now) {
    const auto ticks = span.to_steady_saturating();
    const auto headroom = std::chrono::steady_clock::time_point::max() - now;
    // A deadline exactly at the clock's last time point also counts as never.
    if (ticks >= headroom) {
        return never();
    }
    return Deadline(now + ticks);
}

bool Deadline::has_passed(std::chrono::steady_clock::time_point now) const {
    return !never_ && now >= when_;
}

Duration Deadline::remaining(std::chrono::steady_clock::time_point now) const {
    if (never_) {
        return Duration::max();
    }
    if (now >= when_) {
        return Duration();
    }
    return Duration::from_steady(when_ - now);
}

}  // namespace halvern_text
