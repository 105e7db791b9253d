#include <thread>

#include "halvern_macos/process/launchd/session.hpp"

namespace halvern_macos::process::launchd {

namespace {

constexpr auto coalition_limit = std::chrono::seconds(5);
constexpr auto coalition_round_interval = std::chrono::milliseconds(5);

}  // namespace

Resources::Resources(Resources&& other) noexcept
    : connection(std::move(other.connection)),
      gateway(std::move(other.gateway)),
      job(std::move(other.job)),
      coalition(std::move(other.coalition)),
      finished(std::exchange(other.finished, true)) {
    other.connection.reset();
    other.gateway.reset();
    other.job.reset();
}

std::expected<void, LaunchError> Resources::finish() {
    if (finished) {
        return {};
    }
    connection.reset();
    std::optional<LaunchError> bootout_error;
    if (job && !job->removed) {
        if (auto removed = job->remove(); !removed) {
            bootout_error = std::move(removed.error());
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + coalition_limit;
    for (;;) {
        auto empty = coalition.terminate_round();
        if (!empty) {
            return std::unexpected(LaunchError::coalition(std::move(empty.error())));
        }
        if (*empty) {
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(LaunchError::timeout(Operation::Cleanup));
        }
        std::this_thread::sleep_for(coalition_round_interval);
    }
    if (bootout_error) {
        return std::unexpected(std::move(*bootout_error));
    }
    if (gateway) {
        if (auto stopped = gateway->shutdown(); !stopped) {
            return std::unexpected(LaunchError::gateway(std::move(stopped.error())));
        }
        gateway.reset();
    }
    if (job) {
        if (auto cleaned = job->storage.cleanup(); !cleaned) {
            return std::unexpected(LaunchError::storage(std::move(cleaned.error())));
        }
    }
    finished = true;
    return {};
}

}  // namespace halvern_macos::process::launchd
