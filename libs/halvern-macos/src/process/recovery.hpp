#pragma once

// The coalition-recovery thread: the owner of a launch whose teardown did not complete while
// someone was there to report it (a child released while its command runs, a teardown that
// failed, a launch that failed after its session existed). Internal to halvern-macos.
#include <chrono>
#include <memory>
#include <string_view>

namespace halvern_macos::process::launchd {

inline constexpr std::string_view recovery_thread_name = "halvern-macos-coalition-recovery";

// What the recovery thread owns: the unfinished launch, torn down by repeated attempts. Its
// destruction releases it, once an attempt succeeded; destroying it unfinished leaves what it
// holds in place.
class RecoveryWork {
  public:
    virtual ~RecoveryWork() = default;
    // One full teardown attempt; true once it has succeeded. Its error is nobody's to report.
    virtual bool attempt() = 0;
};

struct RecoveryTiming {
    std::chrono::steady_clock::duration retry_interval = std::chrono::seconds(1);
};

// Moves `work` to a new detached thread that attempts its teardown at once and then every retry
// interval, without limit, and ends after the first success. Never blocks and never throws:
// when the thread cannot be started, `work` is destroyed unfinished here and false is returned.
bool hand_to_recovery(std::unique_ptr<RecoveryWork> work, RecoveryTiming timing = {}) noexcept;

}  // namespace halvern_macos::process::launchd
