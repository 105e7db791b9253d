#include "halvern_permissions/clock.hpp"

#include <time.h>

#include <atomic>

namespace halvern_permissions {

namespace {

// UINT64_MAX stands for "no override"; a test never needs that instant.
constexpr std::uint64_t no_override = UINT64_MAX;
std::atomic<std::uint64_t> pinned_now{no_override};

}  // namespace

std::uint64_t unix_now_seconds() {
    if (const std::uint64_t pinned = pinned_now.load(); pinned != no_override) {
        return pinned;
    }
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(now.tv_sec);
}

void set_unix_now_for_testing(std::optional<std::uint64_t> seconds) {
    pinned_now.store(seconds.value_or(no_override));
}

}  // namespace halvern_permissions
