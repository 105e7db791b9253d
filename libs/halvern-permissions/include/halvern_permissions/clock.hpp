#pragma once

#include <cstdint>

namespace halvern_permissions {

// Where approvals, store lookups and preflight read the current time: whole seconds since
// 1970-01-01 UTC, 0 when the clock reads earlier. Each of them takes the clock as an argument,
// the system's by default, so a test moves the time of its own calls and nothing else.
class UnixClock {
  public:
    virtual ~UnixClock() = default;
    virtual std::uint64_t now_seconds() const = 0;
};

// The system's real-time clock, fractions dropped.
const UnixClock& system_unix_clock();

}  // namespace halvern_permissions
