// The steps that prepare and start one macOS launch.
#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "backend/steps.hpp"
#include "halvern_macos/filesystem/plan.hpp"
#include "halvern_macos/network/plan.hpp"
#include "halvern_macos/process/launchd/session.hpp"
#include "halvern_path/lexical.hpp"

namespace halvern_macos::backend {

namespace {

using halvern_command::request::TimeoutPolicy;
using network::MacosNetworkPlan;

std::unexpected<MacosBackendError> contract_failure(
    halvern_backend_api::model::BackendContractError error) {
    return std::unexpected(MacosBackendError::contract(std::move(error)));
}

// None when either side inherits nothing, else core when either side inherits the core names,
// else everything.
EnvironmentBase launch_environment_base(const halvern_policy_compose::EffectiveSandbox& sandbox) {
    const EnvironmentBase requested = sandbox.environment().requested().base;
    const EnvironmentBase ceiling = sandbox.environment().ceiling().base;
    if (requested == EnvironmentBase::None || ceiling == EnvironmentBase::None) {
        return EnvironmentBase::None;
    }
    if (requested == EnvironmentBase::Core || ceiling == EnvironmentBase::Core) {
        return EnvironmentBase::Core;
    }
    return EnvironmentBase::All;
}

// TMPDIR as the launch sees the host's environment: the snapshot when there is one.
std::optional<std::string> host_tmpdir(const HostEnvironment* host_environment) {
    if (host_environment == nullptr) {
        const char* value = std::getenv("TMPDIR");
        return value == nullptr ? std::nullopt : std::optional<std::string>(value);
    }
    std::optional<std::string> found;
    for (const auto& variable : *host_environment) {
        if (variable.name == "TMPDIR") {
            found = variable.value;
        }
    }
    return found;
}

// The storage root, made before the launch and denied by its filesystem plan wherever the plan
// would let the command see it: a command that could write there could rewrite a later launch's
// job file between the host's write and the launcher's read.
std::expected<std::string, MacosBackendError> deny_storage_root(
    filesystem::MacosFilesystemPlan& plan, const HostEnvironment* host_environment) {
    const auto tmpdir = host_tmpdir(host_environment);
    auto temporary = process::launchd::storage::temporary_directory(
        tmpdir ? std::optional<std::string_view>(*tmpdir) : std::nullopt);
    if (!temporary) {
        return std::unexpected(MacosBackendError::helper(
            process::launchd::LaunchError::storage(std::move(temporary.error()))));
    }
    auto root = process::launchd::storage::prepare_root(*temporary);
    if (!root) {
        return std::unexpected(MacosBackendError::helper(
            process::launchd::LaunchError::storage(std::move(root.error()))));
    }
    if (plan.unrestricted) {
        return std::move(*root);
    }
    const auto reaches = [&](const std::vector<std::string>& roots) {
        return std::ranges::any_of(
            roots, [&](const auto& r) { return halvern_path::is_within(*root, r); });
    };
    if (reaches(plan.read_roots) || reaches(plan.write_roots) || reaches(plan.executable_roots)) {
        auto& denied = plan.denied_paths;
        const auto place = std::ranges::lower_bound(denied, *root);
        if (place == denied.end() || *place != *root) {
            denied.insert(place, *root);
        }
    }
    return std::move(*root);
}

}  // namespace

std::vector<std::string> seatbelt_arguments(const seatbelt::SeatbeltProfile& profile,
                                            const halvern_command::command::CommandSpec& command) {
    std::vector<std::string> arguments;
    arguments.reserve(4 + profile.definitions.size() + command.args().size());
    arguments.emplace_back("-p");
    arguments.push_back(profile.text);
    for (const auto& definition : profile.definitions) {
        // One word each: the value is never split or reinterpreted by the Seatbelt executable.
        arguments.push_back("-D" + definition.name + "=" + definition.value);
    }
    arguments.emplace_back("--");
    arguments.push_back(command.program());
    arguments.insert(arguments.end(), command.args().begin(), command.args().end());
    return arguments;
}

LaunchSteps LaunchSteps::system() {
    return LaunchSteps{
        [](halvern_policy_compose::network::EffectiveNetworkPolicy policy,
           const halvern_network_proxy::config::GatewayConfig& config) {
            return network::GatewayRuntime::start_private(std::move(policy), config);
        },
        &seatbelt::SeatbeltProfile::build,
    };
}

std::expected<PreparedLaunch, MacosBackendError> BackendSteps::prepare_launch(
    const MacosBackend& backend, PreparedBackendRequest&& request,
    const HostEnvironment* host_environment, const LaunchSteps& steps) {
    // Consumed: whatever happens, the request is not used again.
    const PreparedBackendRequest prepared = std::move(request);

    auto sandbox = prepared.sandbox(backend);
    if (!sandbox) {
        return contract_failure(std::move(sandbox.error()));
    }
    auto filesystem_plan = filesystem::MacosFilesystemPlan::lower(backend, prepared);
    if (!filesystem_plan) {
        return std::unexpected(MacosBackendError::filesystem(std::move(filesystem_plan.error())));
    }
    auto storage_root = deny_storage_root(*filesystem_plan, host_environment);
    if (!storage_root) {
        return std::unexpected(std::move(storage_root.error()));
    }
    auto network_plan = MacosNetworkPlan::lower(backend, prepared);
    if (!network_plan) {
        return std::unexpected(MacosBackendError::network(std::move(network_plan.error())));
    }

    auto timeout = prepared.timeout_policy(backend);
    if (!timeout) {
        return contract_failure(std::move(timeout.error()));
    }
    std::optional<halvern_text::Duration> time_limit;
    switch (timeout->kind()) {
        case TimeoutPolicy::Kind::BackendDefault:
            time_limit = backend.config().default_command_timeout();
            break;
        case TimeoutPolicy::Kind::Limit:
            time_limit = timeout->duration();
            break;
        case TimeoutPolicy::Kind::Disabled:
            break;
    }

    // From here on a failure drops the started gateway, which shuts it down.
    std::optional<network::GatewayRuntime> gateway;
    if (network_plan->mode == MacosNetworkPlan::Mode::Proxied) {
        auto started = steps.start_gateway((*sandbox)->network(), backend.config().gateway);
        if (!started) {
            return std::unexpected(MacosBackendError::network(std::move(started.error())));
        }
        network_plan->ingress_port = started->port();
        gateway.emplace(std::move(*started));
    }

    auto profile = steps.build_profile(*filesystem_plan, *network_plan);
    if (!profile) {
        return std::unexpected(MacosBackendError::seatbelt_profile(std::move(profile.error())));
    }
    auto command = prepared.command_spec(backend);
    if (!command) {
        return contract_failure(std::move(command.error()));
    }

    auto input =
        MacosBackend::environment_input(launch_environment_base(**sandbox), host_environment);
    if (!input) {
        return std::unexpected(std::move(input.error()));
    }
    auto variables = prepared.apply_environment(backend, std::move(*input));
    if (!variables) {
        return contract_failure(std::move(variables.error()));
    }
    if (network_plan->mode == MacosNetworkPlan::Mode::Proxied && network_plan->ingress_port) {
        apply_proxy_environment(*variables, *network_plan->ingress_port);
    }

    PreparedLaunch launch;
    launch.command.program = backend.config().seatbelt_executable();
    launch.command.arguments = seatbelt_arguments(*profile, **command);
    auto directory = prepared.working_directory(backend);
    if (!directory) {
        return contract_failure(std::move(directory.error()));
    }
    launch.command.working_directory = **directory;
    // Exactly these variables: nothing of the host's environment reaches the command unless the
    // composed environment kept it.
    launch.command.environment.clear();
    for (auto& [name, value] : *variables) {
        launch.command.environment.emplace(name, std::move(value));
    }
    auto stdio = prepared.stdio(backend);
    if (!stdio) {
        return contract_failure(std::move(stdio.error()));
    }
    launch.stdio = *stdio;
    auto helper = backend.config().helper_executable();
    if (!helper) {
        return std::unexpected(MacosBackendError::with_io(MacosBackendError::Kind::ProcessStart,
                                                          std::move(helper.error())));
    }
    launch.helper_executable = std::move(*helper);
    launch.time_limit = time_limit;
    launch.storage_root = std::move(*storage_root);
    if (gateway) {
        launch.gateway.emplace(std::move(*gateway));
    }
    return launch;
}

std::expected<process::launchd::Session, MacosBackendError> launch_session(
    PreparedLaunch&& launch) {
    auto session = process::launchd::Session::launch(
        launch.helper_executable, launch.command, launch.time_limit, launch.stdio.stdin,
        launch.stdio.stdout, launch.stdio.stderr, std::move(launch.gateway), launch.storage_root);
    if (!session) {
        return std::unexpected(MacosBackendError::helper(std::move(session.error())));
    }
    return std::move(*session);
}

}  // namespace halvern_macos::backend
