/*
 * Reads the system's real-time clock in whole Unix seconds through one shared clock object.
 */
#include "halvern_permissions/clock.hpp"

#include <time.h>

namespace halvern_permissions {

namespace {

class SystemUnixClock final : public UnixClock {
  public:
    std::uint64_t now_seconds() const override {
        timespec now{};
        // A negative time would become a huge number in the unsigned cast.
        if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) {
            return 0;
        }
        return static_cast<std::uint64_t>(now.tv_sec);
    }
};

}  // namespace

const UnixClock& system_unix_clock() {
    static const SystemUnixClock clock;
    return clock;
}

}  // namespace halvern_permissions
