// Moving and releasing what one launch's teardown must release.
#include "halvern_macos/process/launchd/resources.hpp"

#include "halvern_sys/try.hpp"

namespace halvern_macos::process::launchd {

Resources::Resources(Resources&& other) noexcept
    : LaunchTeardown(std::move(other)),
      connection(std::move(other.connection)),
      gateway(std::move(other.gateway)),
      job(std::move(other.job)),
      coalition(std::move(other.coalition)) {
    // Moving from an optional leaves it engaged, so the source's slots are emptied here; otherwise
    // it would still seem to hold a launch to tear down.
    other.connection.reset();
    other.gateway.reset();
    other.job.reset();
}

void Resources::cancel_connection() {
    // Releasing the connection cancels it.
    connection.reset();
}

// The job stays in its slot even after a successful removal, because cleanup_storage() reaches the
// storage through it.
std::expected<void, LaunchError> Resources::bootout_job() {
    if (!job) {
        return {};
    }
    return job->remove();
}

// One round only: on false, empty_coalition() sleeps and calls again until its deadline.
std::expected<bool, coalition::CoalitionError> Resources::coalition_round() {
    return coalition.terminate_round();
}

std::expected<void, error::MacosNetworkError> Resources::shutdown_gateway() {
    if (!gateway) {
        return {};
    }
    if (auto stopped = gateway->shutdown(); !stopped) {
        // Kept: a later attempt waits for the same thread again.
        return stopped;
    }
    // Emptied only after a confirmed stop, so a retry after a failed storage cleanup passes this
    // step at once.
    gateway.reset();
    return {};
}

std::expected<void, storage::StorageError> Resources::cleanup_storage() {
    if (!job) {
        return {};
    }
    HALVERN_TRY(job->storage.cleanup());
    job->storage.wait_until_unwatched(watcher_limit);
    return {};
}

}  // namespace halvern_macos::process::launchd
