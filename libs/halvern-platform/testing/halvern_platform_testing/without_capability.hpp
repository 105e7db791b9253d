#pragma once

// Test support: the calling thread without one capability in its effective set, for as long as
// the guard lives. Capabilities belong to each thread, so the rest of the test process keeps
// its own, and threads the guarded thread starts meanwhile inherit the reduced set.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace halvern_platform_testing {

class WithoutCapability {
  public:
    explicit WithoutCapability(int capability) {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (::syscall(SYS_capget, &header_, saved_) != 0) {
            return;
        }
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[capability / 32].effective &= ~(1U << (capability % 32));
        active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutCapability() {
        if (active_) {
            ::syscall(SYS_capset, &header_, saved_);
        }
    }
    WithoutCapability(const WithoutCapability&) = delete;
    WithoutCapability& operator=(const WithoutCapability&) = delete;

  private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

}  // namespace halvern_platform_testing
