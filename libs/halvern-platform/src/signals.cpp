#include "halvern_platform/signals.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

namespace halvern_platform {

namespace {

// The kernel's own call, because the C library refuses the signals it keeps for itself, and
// those may be ignored too: its posix_spawn leaves them ignored in every program it starts.
// The kernel takes its own sigaction layout, which differs between architectures; this one is
// that of x86-64 and arm64.
#if !defined(__x86_64__) && !defined(__aarch64__)
#error "check the kernel's sigaction layout below for this architecture before building"
#endif
struct KernelSigaction {
    void* handler;  // SIG_DFL is a null handler
    unsigned long flags;
    void* restorer;
    std::uint64_t mask;
};
static_assert(sizeof(KernelSigaction) == 32);

}  // namespace

int reset_signals_for_exec() {
    const KernelSigaction default_action{};
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) {
            continue;  // always default; the kernel refuses to change them
        }
        if (::syscall(SYS_rt_sigaction, signal, &default_action, nullptr,
                      sizeof default_action.mask) != 0) {
            return -1;
        }
    }
    sigset_t empty;
    sigemptyset(&empty);
    return ::sigprocmask(SIG_SETMASK, &empty, nullptr);
}

}  // namespace halvern_platform
