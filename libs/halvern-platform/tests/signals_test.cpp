#include "halvern_platform/signals.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <string_view>

#include "halvern_sys/io.hpp"
#include "halvern_sys/spawn.hpp"

namespace {

void caught(int) {}

// The child's signal lines of /proc/self/status after the reset, or why there are none.
std::string signal_state_after_reset(bool handle_instead_of_ignore) {
    auto pipe = halvern_sys::make_pipe();
    if (!pipe) {
        return "no pipe";
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return "no fork";
    }
    if (child == 0) {
        // Every signal a caller could leave behind: ignored or caught, and blocked.
        struct sigaction action {};
        if (handle_instead_of_ignore) {
            action.sa_handler = caught;
        } else {
            action.sa_handler = SIG_IGN;
        }
        // Refused for SIGKILL, SIGSTOP and the C library's own signals; the launcher's and the
        // helper's tests meet those ignored, as posix_spawn leaves them.
        for (int signal = 1; signal <= SIGRTMAX; ++signal) {
            ::sigaction(signal, &action, nullptr);
        }
        sigset_t all;
        sigfillset(&all);
        ::sigprocmask(SIG_BLOCK, &all, nullptr);
        std::string state = halvern_platform::reset_signals_for_exec() == 0 ? "" : "reset failed ";
        auto status = halvern_sys::read_file("/proc/self/status");
        for (std::string_view rest = status.value_or(""); !rest.empty();) {
            const auto end = rest.find('\n');
            const auto line = rest.substr(0, end);
            if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:") ||
                line.starts_with("SigCgt:")) {
                state.append(line).push_back('\n');
            }
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        (void)halvern_sys::write_all(pipe->write.get(), state);
        ::_exit(0);
    }
    pipe->write.reset();
    auto state = halvern_sys::read_to_end(pipe->read.get());
    (void)halvern_sys::wait_for_child(child);
    return state.value_or("unreadable");
}

TEST(ResetSignalsForExec, LeavesEverySignalDefaultAndNoneBlocked) {
    for (const bool handle : {false, true}) {
        SCOPED_TRACE(handle ? "caught" : "ignored");
        EXPECT_EQ(signal_state_after_reset(handle),
                  "SigBlk:\t0000000000000000\n"
                  "SigIgn:\t0000000000000000\n"
                  "SigCgt:\t0000000000000000\n");
    }
}

}  // namespace
