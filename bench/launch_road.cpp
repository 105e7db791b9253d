#include "launch_road.hpp"

#include <sys/wait.h>

#include "halvern_core/native.hpp"
#include "halvern_platform_testing/processes.hpp"
#include "halvern_policy/sandbox_policy.hpp"
#include "halvern_policy_compose/compose.hpp"

namespace halvern_bench {

namespace {

using halvern_backend_api::execution::DynSandbox;
using halvern_backend_api::execution::HostEnvironment;
using halvern_macos::config::MacosBackendConfig;

}  // namespace

struct LaunchRoad::State {
    std::unique_ptr<DynSandbox> sandbox;
    halvern_command::request::CommandRequest command;
    halvern_policy_compose::model::types::EffectiveSandbox composed;
    halvern_backend_api::model::PathResolutionContext runtime;
    HostEnvironment host;
};

LaunchRoad::LaunchRoad(std::unique_ptr<State> state) : state_(std::move(state)) {}
LaunchRoad::LaunchRoad(LaunchRoad&&) noexcept = default;
LaunchRoad& LaunchRoad::operator=(LaunchRoad&&) noexcept = default;
LaunchRoad::~LaunchRoad() = default;

std::expected<LaunchRoad, std::string> LaunchRoad::create(const std::string& workspace) {
    if (const auto reason = halvern_platform_testing::job_cgroups_unavailable()) {
        return std::unexpected("no launches here: " + *reason);
    }
    auto config = MacosBackendConfig::with_seatbelt_executable(
        MacosBackendConfig(), HALVERN_NATIVE_DIR "/halvern-sandbox-exec");
    if (config) {
        config = MacosBackendConfig::with_helper_executable(
            std::move(*config), HALVERN_NATIVE_DIR "/halvern-macos-helper");
    }
    if (!config) {
        return std::unexpected(config.error().message());
    }
    auto sandbox = halvern::native::native_sandbox_with(std::move(*config));
    if (!sandbox) {
        return std::unexpected(sandbox.error().message());
    }

    // Like the baseline `bwrap --unshare-net --ro-bind / / true`: no network, and the files the
    // command needs readable; the workspace is the one writable place.
    auto rule = halvern_policy::filesystem::FilesystemRule::from_target(
        halvern_policy::path::PathSelector::absolute(workspace), halvern_policy::AccessMode::Write);
    if (!rule) {
        return std::unexpected(rule.error().message());
    }
    const halvern_policy::SandboxPolicy policy{
        halvern_policy::filesystem::FilesystemPolicy::restricted({std::move(*rule)}),
        halvern_policy::network::NetworkPolicy{}};
    const auto environment = halvern_command::environment::EnvironmentSpec::inherit_core();
    const halvern_policy_compose::PolicyCeiling ceiling{policy, std::nullopt, environment,
                                                        std::nullopt};
    auto composed = halvern_policy_compose::compose::compose(
        halvern_policy_compose::CompositionRequest{policy, environment, ceiling});
    if (!composed) {
        return std::unexpected(composed.error().message());
    }
    auto spec = halvern_command::command::CommandSpec::create("true");
    if (!spec) {
        return std::unexpected(spec.error().message());
    }
    const auto command = halvern_command::request::CommandRequest::with_environment(
        halvern_command::request::CommandRequest(std::move(*spec)), environment);
    halvern_backend_api::model::PathResolutionContext runtime;
    runtime.current_directory = workspace;
    auto state = std::make_unique<State>(State{std::move(*sandbox),
                                               command,
                                               std::move(*composed),
                                               std::move(runtime),
                                               {{"PATH", "/usr/bin:/bin"}}});
    return LaunchRoad(std::move(state));
}

std::expected<void, std::string> LaunchRoad::run_once() const {
    auto child = state_->sandbox->launch(
        halvern_backend_api::model::BackendRequest(state_->command, state_->composed),
        state_->runtime, &state_->host);
    if (!child) {
        return std::unexpected(child.error().message());
    }
    // The wait returns once the launch is torn down: job, coalition, storage and gateway gone.
    const auto status = (*child)->wait();
    if (!status) {
        return std::unexpected(status.error().message());
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        return std::unexpected("true did not exit 0 (wait status " + std::to_string(*status) + ")");
    }
    return {};
}

}  // namespace halvern_bench
