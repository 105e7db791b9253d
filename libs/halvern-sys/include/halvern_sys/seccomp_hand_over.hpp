#pragma once

// The kernel's synchronous hand-over between a seccomp supervisor and the threads whose calls it
// holds, which the C library's kernel headers may predate.
#include <linux/seccomp.h>
#include <sys/ioctl.h>

namespace halvern_sys {

// Asks the kernel to run the supervisor waiting on `listener` on the calling thread's processor
// when a call arrives, and the caller on the supervisor's when its answer does: each waits for
// the other, so the processor goes straight across rather than waking an idle one, which on a
// virtual machine costs several times the call's own work. A kernel without it (before 6.6)
// refuses, and the calls are only answered more slowly.
inline void hand_over_synchronously(int listener) {
    constexpr unsigned long kSetFlags = SECCOMP_IOW(4, __u64);
    constexpr unsigned long kSynchronousWakeUp = 1UL << 0;
    (void)::ioctl(listener, kSetFlags, kSynchronousWakeUp);
}

}  // namespace halvern_sys
