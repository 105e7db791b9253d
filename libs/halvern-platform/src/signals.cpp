#include "halvern_platform/signals.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>

namespace halvern_platform {

void reset_signals_for_exec() {
    // The kernel's own call, because the C library refuses the real-time signals it reserves,
    // and those may be ignored too.
    struct KernelSigaction {
        void* handler;
        unsigned long flags;
        void* restorer;
        std::uint64_t mask;
    } default_action{};  // SIG_DFL is a null handler
    for (int signal = 1; signal < NSIG; ++signal) {
        ::syscall(SYS_rt_sigaction, signal, &default_action, nullptr, sizeof(std::uint64_t));
    }
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
}

}  // namespace halvern_platform
