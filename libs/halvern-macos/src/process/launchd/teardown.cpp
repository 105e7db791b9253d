// The teardown that confirms a launch gone.
#include "halvern_macos/process/launchd/teardown.hpp"

#include <optional>
#include <thread>

#include "halvern_sys/try.hpp"

namespace halvern_macos::process::launchd {

std::expected<void, LaunchError> LaunchTeardown::finish() {
    if (finished_) {
        return {};
    }
    // The helper is told nothing more; without the connection it cannot be asked to start
    // anything while its coalition is killed.
    cancel_connection();
    // A failed bootout does not stop the teardown: the coalition is killed all the same, and
    // only then is the bootout's failure the result.
    std::optional<LaunchError> bootout_error;
    if (auto removed = bootout_job(); !removed) {
        bootout_error = std::move(removed.error());
    }
    HALVERN_TRY(empty_coalition());
    if (bootout_error) {
        // The job is still loaded: the gateway and the storage stay for the next attempt.
        return std::unexpected(std::move(*bootout_error));
    }
    if (auto stopped = shutdown_gateway(); !stopped) {
        return std::unexpected(LaunchError::gateway(std::move(stopped.error())));
    }
    if (auto removed = cleanup_storage(); !removed) {
        return std::unexpected(LaunchError::storage(std::move(removed.error())));
    }
    finished_ = true;
    return {};
}

std::expected<void, LaunchError> LaunchTeardown::empty_coalition() {
    const auto deadline = std::chrono::steady_clock::now() + timing_.coalition_limit;
    for (;;) {
        auto empty = coalition_round();
        if (!empty) {
            return std::unexpected(LaunchError::coalition(std::move(empty.error())));
        }
        if (*empty) {
            return {};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(LaunchError::timeout(Operation::Cleanup));
        }
        std::this_thread::sleep_for(timing_.round_interval);
    }
}

}  // namespace halvern_macos::process::launchd
