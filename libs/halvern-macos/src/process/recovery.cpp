#include "process/recovery.hpp"

#include <thread>

#include "thread_name.hpp"

namespace halvern_macos::process::launchd {

namespace {

// An attempt that throws (an allocation that failed, say) has failed like any other; it must not
// end the host process from a thread nobody joins.
bool attempt_once(RecoveryWork& work) noexcept {
    try {
        return work.attempt();
    } catch (...) {
        return false;
    }
}

void run_recovery(std::unique_ptr<RecoveryWork> work, RecoveryTiming timing) noexcept {
    thread_name::name_current_thread(recovery_thread_name);
    while (!attempt_once(*work)) {
        std::this_thread::sleep_for(timing.retry_interval);
    }
    work.reset();
}

}  // namespace

bool hand_to_recovery(std::unique_ptr<RecoveryWork> work, RecoveryTiming timing) noexcept {
    try {
        std::thread(run_recovery, std::move(work), timing).detach();
        return true;
    } catch (...) {
        // The thread's state, and the work it held, are gone with the failed start.
        return false;
    }
}

}  // namespace halvern_macos::process::launchd
