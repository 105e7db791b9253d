#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

namespace halvern_text {

// A span of time as whole seconds plus nanoseconds, so that every timeout a configuration can
// state (up to 2^64-1 milliseconds) is held exactly; std::chrono::nanoseconds would overflow.
class Duration {
  public:
    constexpr Duration() = default;

    static constexpr Duration from_secs(std::uint64_t secs) { return Duration(secs, 0); }
    static constexpr Duration from_millis(std::uint64_t millis) {
        return Duration(millis / 1000, static_cast<std::uint32_t>(millis % 1000) * 1'000'000U);
    }
    static constexpr Duration from_micros(std::uint64_t micros) {
        return Duration(micros / 1'000'000, static_cast<std::uint32_t>(micros % 1'000'000) * 1000U);
    }
    static constexpr Duration from_nanos(std::uint64_t nanos) {
        return Duration(nanos / 1'000'000'000, static_cast<std::uint32_t>(nanos % 1'000'000'000));
    }
    static constexpr Duration max() { return Duration(UINT64_MAX, 999'999'999U); }

    constexpr std::uint64_t secs() const { return secs_; }
    constexpr std::uint32_t subsec_nanos() const { return nanos_; }
    constexpr bool is_zero() const { return secs_ == 0 && nanos_ == 0; }

    // Whole milliseconds, saturating at the largest value a u64 holds.
    std::uint64_t as_millis_saturating() const;

    Duration saturating_add(Duration other) const;
    // Zero when `other` is larger.
    Duration saturating_sub(Duration other) const;

    // The same span as steady-clock ticks, saturating at the clock's largest duration.
    std::chrono::steady_clock::duration to_steady_saturating() const;
    static Duration from_steady(std::chrono::steady_clock::duration span);

    constexpr auto operator<=>(const Duration&) const = default;

  private:
    constexpr Duration(std::uint64_t secs, std::uint32_t nanos) : secs_(secs), nanos_(nanos) {}

    std::uint64_t secs_ = 0;
    std::uint32_t nanos_ = 0;
};

// A point on the steady clock that may lie beyond the clock's range; such a deadline never
// passes, so an enormous timeout means "wait for ever" instead of wrapping into the past.
class Deadline {
  public:
    static Deadline after(Duration span);
    static Deadline after(Duration span, std::chrono::steady_clock::time_point now);
    static Deadline never() { return Deadline(); }

    bool is_never() const { return never_; }
    bool has_passed(std::chrono::steady_clock::time_point now) const;
    bool has_passed() const { return has_passed(std::chrono::steady_clock::now()); }
    // Time left before the deadline (zero once passed); Duration::max() for a deadline that never
    // passes.
    Duration remaining(std::chrono::steady_clock::time_point now) const;
    Duration remaining() const { return remaining(std::chrono::steady_clock::now()); }
    // The time point, valid only when !is_never().
    std::chrono::steady_clock::time_point when() const { return when_; }

  private:
    Deadline() = default;
    explicit Deadline(std::chrono::steady_clock::time_point when) : never_(false), when_(when) {}

    bool never_ = true;
    std::chrono::steady_clock::time_point when_{};
};

}  // namespace halvern_text
