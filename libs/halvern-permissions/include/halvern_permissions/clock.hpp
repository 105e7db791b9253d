#pragma once

#include <cstdint>
#include <optional>

namespace halvern_permissions {

// Whole seconds since 1970-01-01 UTC on the real-time clock, fractions dropped; 0 when the clock
// reads earlier. The one clock of approvals, store lookups and preflight.
std::uint64_t unix_now_seconds();

// Pins the clock for tests (expiry at exactly "now"); std::nullopt restores the system clock.
void set_unix_now_for_testing(std::optional<std::uint64_t> seconds);

}  // namespace halvern_permissions
