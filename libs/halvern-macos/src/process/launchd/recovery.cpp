// The recovery thread that finishes teardowns nobody waits for.
#include "process/launchd/recovery.hpp"

#include <atomic>
#include <thread>

#include "halvern_sys/thread_name.hpp"

namespace halvern_macos::process::launchd {

namespace {

std::atomic<std::size_t> in_flight{0};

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
    halvern_sys::name_current_thread(recovery_thread_name);
    while (!attempt_once(*work)) {
        std::this_thread::sleep_for(timing.retry_interval);
    }
    work.reset();
    in_flight.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace

bool hand_to_recovery(std::unique_ptr<RecoveryWork> work, RecoveryTiming timing) noexcept {
    in_flight.fetch_add(1, std::memory_order_acq_rel);
    try {
        std::thread(run_recovery, std::move(work), timing).detach();
        return true;
    } catch (...) {
        // The thread's state, and the work it held, are gone with the failed start.
        in_flight.fetch_sub(1, std::memory_order_acq_rel);
        return false;
    }
}

std::size_t recoveries_in_flight() noexcept {
    return in_flight.load(std::memory_order_acquire);
}

}  // namespace halvern_macos::process::launchd
