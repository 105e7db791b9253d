#include "halvern_platform/signals.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <string_view>

#include "halvern_sys/io.hpp"
#include "halvern_sys_testing/child_process.hpp"

namespace {

void caught(int) {}

// The signal lines of /proc/self/status after the reset, in a child that first ignored or caught
// every signal it could and blocked them all.
std::string signal_state_after_reset(bool handle_instead_of_ignore) {
    return halvern_sys::testing::text_from_child([&] {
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
        const std::string status = halvern_sys::read_file("/proc/self/status").value_or("");
        for (std::string_view rest = status; !rest.empty();) {
            const auto end = rest.find('\n');
            const auto line = rest.substr(0, end);
            if (line.starts_with("SigBlk:") || line.starts_with("SigIgn:") ||
                line.starts_with("SigCgt:")) {
                state.append(line).push_back('\n');
            }
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
        return state;
    });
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
