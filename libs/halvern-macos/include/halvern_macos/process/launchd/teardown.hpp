#pragma once

// The order in which a launch is torn down, apart from the pieces it releases: the launch's
// resources supply the steps, so the order, the limits and every failure can be driven by a
// fake.
#include <chrono>
#include <expected>
#include <utility>

#include "halvern_macos/network/error.hpp"
#include "halvern_macos/process/coalition_error.hpp"
#include "halvern_macos/process/launchd/error.hpp"
#include "halvern_macos/process/launchd/storage.hpp"

namespace halvern_macos::process::launchd {

struct TeardownTiming {
    // The coalition must be seen empty within this limit, with a kill round at each interval.
    std::chrono::steady_clock::duration coalition_limit = std::chrono::seconds(5);
    std::chrono::steady_clock::duration round_interval = std::chrono::milliseconds(5);
};

// A launch's teardown: connection cancelled, job booted out, coalition killed until it is
// empty, gateway shut down, storage removed. A failed teardown can be run again; each step is
// written to be repeated, and a step that already succeeded is not undone.
class LaunchTeardown {
  public:
    LaunchTeardown(const LaunchTeardown&) = delete;
    LaunchTeardown& operator=(const LaunchTeardown&) = delete;

    // Runs the teardown; nothing more to do once it has succeeded.
    std::expected<void, LaunchError> finish();
    bool finished() const { return finished_; }

  protected:
    explicit LaunchTeardown(TeardownTiming timing = {}) : timing_(timing) {}
    // What is moved away is no longer this value's to tear down: a moved-from teardown counts as
    // finished, so nothing is ever torn down through it.
    LaunchTeardown(LaunchTeardown&& other) noexcept
        : timing_(other.timing_), finished_(std::exchange(other.finished_, true)) {}
    LaunchTeardown& operator=(LaunchTeardown&&) = delete;
    ~LaunchTeardown() = default;

    // Cancels and releases the connection to the helper, when one is left.
    virtual void cancel_connection() = 0;
    // Boots the job out when one is present and not yet removed; success marks it removed.
    virtual std::expected<void, LaunchError> bootout_job() = 0;
    // One kill-and-count pass over the helper's coalition: true when it is empty.
    virtual std::expected<bool, coalition::CoalitionError> coalition_round() = 0;
    // Shuts the gateway runtime down when one is present; success releases it.
    virtual std::expected<void, error::MacosNetworkError> shutdown_gateway() = 0;
    // Removes the job's private storage when a job is present.
    virtual std::expected<void, storage::StorageError> cleanup_storage() = 0;

  private:
    std::expected<void, LaunchError> empty_coalition();

    TeardownTiming timing_;
    bool finished_ = false;
};

}  // namespace halvern_macos::process::launchd
