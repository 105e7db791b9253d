#pragma once

// The macOS backend and what a spawn prepares for one launch.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "halvern_backend_api/backend.hpp"
#include "halvern_backend_api/execution.hpp"
#include "halvern_backend_api/host_environment.hpp"
#include "halvern_backend_api/request.hpp"
#include "halvern_macos/backend/child.hpp"
#include "halvern_macos/backend/config.hpp"
#include "halvern_macos/backend/error.hpp"
#include "halvern_macos/network/gateway_runtime.hpp"
#include "halvern_macos/process/command.hpp"
#include "halvern_macos/process/launchd/session.hpp"
#include "halvern_macos/seatbelt/profile.hpp"

namespace halvern_macos::backend {

using config::MacosBackendConfig;
using error::MacosBackendError;
using halvern_backend_api::execution::HostEnvironment;
using halvern_backend_api::model::BackendCapabilities;
using halvern_backend_api::model::BackendIdentity;
using halvern_backend_api::model::BackendRequest;
using halvern_backend_api::model::PathResolutionContext;
using halvern_backend_api::model::PreparedBackendRequest;
using halvern_backend_api::model::StdioModes;
using halvern_command::environment::EnvironmentBase;
using halvern_command::environment::EnvironmentInput;

// Everything a spawn builds for one launch before the helper session takes over: the helper to
// run, the command that runs the Seatbelt executable, the command's time limit and stream modes,
// and the started gateway of a proxied network. Dropping it shuts that gateway down.
struct PreparedLaunch {
    std::string helper_executable;
    process::ProcessCommand command;
    // None: the command runs without a time limit.
    std::optional<halvern_text::Duration> time_limit;
    StdioModes stdio;
    std::optional<network::GatewayRuntime> gateway;
    // The canonical storage root the launch keeps its job file and log under; the filesystem
    // plan denies it to the command.
    std::string storage_root;
};

// The macOS sandbox backend: one per runtime, shared read-only by every launch of it, from any
// number of threads at once. Each launch owns what it starts.
class MacosBackend final : public halvern_backend_api::execution::DynSandbox {
  public:
    using Error = MacosBackendError;
    using Child = process::MacosChild;

    // Checks, in order: the Seatbelt executable's metadata (a final symbolic link not followed),
    // that it is no symbolic link, that it is a regular file, and that generation-bound process
    // signalling exists on this system. The helper is not looked at here.
    static std::expected<MacosBackend, MacosBackendError> create(MacosBackendConfig config);

    const BackendIdentity& identity() const override { return identity_; }
    // Every capability but external filesystem and network enforcement, explicit local-IPC
    // deny rules and Windows named pipes; built afresh on each call.
    BackendCapabilities capabilities() const override;

    const MacosBackendConfig& config() const { return config_; }

    // The contract's checks, then a trial lowering of both plans, which are dropped.
    std::expected<PreparedBackendRequest, MacosBackendError> prepare(
        const BackendRequest& request, const PathResolutionContext& runtime) const;

    // Everything a spawn does before it hands the launch to the helper session: both plans
    // lowered again, the time limit, the gateway of a proxied network (its listener in a network
    // namespace of the launch's own), the profile, the exact environment (from the snapshot, or
    // the process environment read now when there is none) and the Seatbelt command line. On a
    // failure everything built so far is released and a started gateway shut down.
    std::expected<PreparedLaunch, MacosBackendError> prepare_launch(
        PreparedBackendRequest&& prepared, const HostEnvironment* host_environment) const;

    // prepare_launch, then the helper launch session; the returned child owns the session and
    // with it every launch resource.
    std::expected<Child, MacosBackendError> spawn(PreparedBackendRequest&& prepared,
                                                  const HostEnvironment* host_environment) const;

    // prepare, then spawn: a preparation failure spawns nothing.
    std::expected<std::unique_ptr<halvern_backend_api::execution::SandboxChild>,
                  halvern_backend_api::execution::SandboxExecutionError>
    launch(const BackendRequest& request, const PathResolutionContext& runtime,
           const HostEnvironment* host_environment) const override;

    // The variables a command may inherit: none; the core names, matched exactly; or every
    // variable. Of names that differ only in letter case the last one listed wins. Read from
    // the snapshot, or from the process environment now when there is none.
    static std::expected<EnvironmentInput, MacosBackendError> environment_input(
        EnvironmentBase base, const HostEnvironment* host_environment);

  private:
    friend struct BackendSteps;

    MacosBackend(MacosBackendConfig config, BackendIdentity identity)
        : config_(std::move(config)), identity_(std::move(identity)) {}

    MacosBackendConfig config_;
    BackendIdentity identity_;
};

// Hands a prepared launch to the helper launch session, which from then on owns the gateway and
// every launch resource; a failure releases them, shutting the gateway down.
std::expected<process::launchd::Session, MacosBackendError> launch_session(PreparedLaunch&& launch);

// The core names a core environment copies from the host, compared byte for byte.
const std::vector<std::string>& core_environment_names();

// Points every proxy variable at the gateway on 127.0.0.1:`port`: every letter-case variant of
// the eight names is removed first, then the eight are set.
void apply_proxy_environment(std::map<std::string, std::string>& variables, std::uint16_t port);

// The Seatbelt executable's arguments: "-p", the profile text, one "-DNAME=VALUE" word per
// definition in order, "--", the program as given and its arguments.
std::vector<std::string> seatbelt_arguments(const seatbelt::SeatbeltProfile& profile,
                                            const halvern_command::command::CommandSpec& command);

}  // namespace halvern_macos::backend
