#pragma once

// What the teardown of one launch must release.
#include <expected>
#include <optional>
#include <utility>

#include "halvern_macos/network/error.hpp"
#include "halvern_macos/network/gateway_runtime.hpp"
#include "halvern_macos/process/coalition.hpp"
#include "halvern_macos/process/coalition_error.hpp"
#include "halvern_macos/process/launchd/error.hpp"
#include "halvern_macos/process/launchd/job.hpp"
#include "halvern_macos/process/launchd/storage.hpp"
#include "halvern_macos/process/launchd/teardown.hpp"
#include "halvern_macos/process/transport/connection.hpp"

namespace halvern_macos::process::launchd {

// What the teardown of a launch must release. `finish` (from LaunchTeardown) is the teardown:
// cancel the connection, boot the job out, kill the coalition until it is empty, shut the
// gateway down, clean the storage up; idempotent once it has succeeded, and a failure leaves it
// unfinished so that a later call starts again.
struct Resources final : LaunchTeardown {
    Resources(std::optional<transport::Connection> connection,
              std::optional<network::GatewayRuntime> gateway, std::optional<Job> job,
              coalition::Coalition coalition)
        : connection(std::move(connection)),
          gateway(std::move(gateway)),
          job(std::move(job)),
          coalition(std::move(coalition)) {}
    // A moved-from value counts as finished and holds nothing, so nothing can ever tear down
    // through it.
    Resources(Resources&& other) noexcept;
    Resources& operator=(Resources&&) = delete;
    ~Resources() = default;

    std::optional<transport::Connection> connection;
    std::optional<network::GatewayRuntime> gateway;
    std::optional<Job> job;
    coalition::Coalition coalition;

  private:
    void cancel_connection() override;
    std::expected<void, LaunchError> bootout_job() override;
    std::expected<bool, coalition::CoalitionError> coalition_round() override;
    std::expected<void, error::MacosNetworkError> shutdown_gateway() override;
    std::expected<void, storage::StorageError> cleanup_storage() override;
};

}  // namespace halvern_macos::process::launchd
