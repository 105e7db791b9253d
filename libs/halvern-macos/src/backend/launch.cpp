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
#include "halvern_sys/try.hpp"

namespace halvern_macos::backend {

namespace {

using halvern_command::request::TimeoutPolicy;
using network::MacosNetworkPlan;

// None when either side inherits nothing, else core when either side inherits the core names,
// else everything.
EnvironmentBase launch_environment_base(const halvern_policy_compose::EffectiveSandbox& sandbox) {
    // The narrower side wins: a request for All under a ceiling of Core gives Core, and a request
    // for Core under a ceiling of None gives None.
    const EnvironmentBase requested = sandbox.environment().requested().base;
    const EnvironmentBase ceiling = sandbox.environment().ceiling().base;
    if (requested == EnvironmentBase::None || ceiling == EnvironmentBase::None) {
        return EnvironmentBase::None;
    }
    // None has to be ruled out first, since otherwise a pair of Core and None would match here and
    // let the core names through.
    if (requested == EnvironmentBase::Core || ceiling == EnvironmentBase::Core) {
        return EnvironmentBase::Core;
    }
    return EnvironmentBase::All;
}

// TMPDIR as the launch sees the host's environment: the snapshot when there is one.
std::optional<std::string> host_tmpdir(const HostEnvironment* host_environment) {
    if (host_environment == nullptr) {
        // getenv returns a pointer into the process environment, so the value is copied at once. A
        // TMPDIR that is set but empty counts as present and is returned as an empty string.
        const char* value = std::getenv("TMPDIR");
        return value == nullptr ? std::nullopt : std::optional<std::string>(value);
    }
    std::optional<std::string> found;
    // The loop runs to the end, so if the snapshot names TMPDIR more than once the last value is
    // used. A snapshot without it gives nullopt and does not fall back to the process environment.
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
    // Kept in a named local because the string_view handed to temporary_directory() below points
    // into it.
    const auto tmpdir = host_tmpdir(host_environment);
    // Storage errors are wrapped twice, as a launch error and then as a Helper error, so they
    // reach the caller in the same form as failures of the launch itself.
    const auto storage_failure = [](process::launchd::storage::StorageError error) {
        return MacosBackendError::helper(process::launchd::LaunchError::storage(std::move(error)));
    };
    const std::string temporary =
        HALVERN_TRY(process::launchd::storage::temporary_directory(
                        tmpdir ? std::optional<std::string_view>(*tmpdir) : std::nullopt),
                    storage_failure);
    std::string root =
        HALVERN_TRY(process::launchd::storage::prepare_root(temporary), storage_failure);
    // An unrestricted plan gets no denial, but the root is still returned because the launch needs
    // it.
    if (plan.unrestricted) {
        return root;
    }
    // Asks whether the storage root lies at or below one of the plan's roots: with a storage root
    // of /data/tmp/store, a read root of /data reaches it and /data/other does not.
    const auto reaches = [&](const std::vector<std::string>& roots) {
        return std::ranges::any_of(roots,
                                   [&](const auto& r) { return halvern_path::is_within(root, r); });
    };
    // A root of any of the three kinds is enough. When none covers the storage root the plan is
    // left as it was.
    if (reaches(plan.read_roots) || reaches(plan.write_roots) || reaches(plan.executable_roots)) {
        auto& denied = plan.denied_paths;
        // The binary search needs denied_paths in ascending string order. Inserting at the place
        // it finds keeps that order, and the comparison avoids a second entry when the root is
        // already denied.
        const auto place = std::ranges::lower_bound(denied, root);
        if (place == denied.end() || *place != root) {
            denied.insert(place, root);
        }
    }
    return root;
}

}  // namespace

// Builds the words that follow the Seatbelt executable: "-p", the profile text, one "-Dname=value"
// per definition, "--", then the program and its arguments. The program must come directly after
// "--", because the first word there is what gets run.
std::vector<std::string> seatbelt_arguments(const seatbelt::SeatbeltProfile& profile,
                                            const halvern_command::command::CommandSpec& command) {
    std::vector<std::string> arguments;
    // The 4 stands for "-p", the profile text, "--" and the program. With two definitions and
    // three command arguments that makes 4 + 2 + 3 = 9 words.
    arguments.reserve(4 + profile.definitions.size() + command.args().size());
    arguments.emplace_back("-p");
    arguments.push_back(profile.text);
    for (const auto& definition : profile.definitions) {
        // One word each: the value is never split or reinterpreted by the Seatbelt executable.
        arguments.push_back("-D" + definition.name + "=" + definition.value);
    }
    // Ends the options, so a program or argument that begins with a dash is passed on and not read
    // as an option of the Seatbelt executable.
    arguments.emplace_back("--");
    arguments.push_back(command.program());
    arguments.insert(arguments.end(), command.args().begin(), command.args().end());
    return arguments;
}

// The lambda takes the policy by value so that it can move it into the gateway, while the profile
// builder already has the right signature and is used directly.
LaunchSteps LaunchSteps::system() {
    return LaunchSteps{
        [](halvern_policy_compose::network::EffectiveNetworkPolicy policy,
           const halvern_network_proxy::config::GatewayConfig& config) {
            return network::GatewayRuntime::start_private(std::move(policy), config);
        },
        &seatbelt::SeatbeltProfile::build,
    };
}

// Each step returns early on failure, with its own error type turned into a MacosBackendError. The
// pure lowering steps come before the gateway is started, and the profile and environment come
// after it because both depend on its port.
std::expected<PreparedLaunch, MacosBackendError> BackendSteps::prepare_launch(
    const MacosBackend& backend, PreparedBackendRequest&& request,
    const HostEnvironment* host_environment, const LaunchSteps& steps) {
    // Consumed: whatever happens, the request is not used again.
    const PreparedBackendRequest prepared = std::move(request);

    auto sandbox = HALVERN_TRY(prepared.sandbox(backend), MacosBackendError::contract);
    auto filesystem_plan = HALVERN_TRY(filesystem::MacosFilesystemPlan::lower(backend, prepared),
                                       MacosBackendError::filesystem);
    // Has to run between the lowering and build_profile, since it edits the very plan the profile
    // is built from.
    auto storage_root = HALVERN_TRY(deny_storage_root(filesystem_plan, host_environment));
    auto network_plan =
        HALVERN_TRY(MacosNetworkPlan::lower(backend, prepared), MacosBackendError::network);

    auto timeout = HALVERN_TRY(prepared.timeout_policy(backend), MacosBackendError::contract);
    std::optional<halvern_text::Duration> time_limit;
    // An empty time_limit means that no limit is passed to the session, which is how Disabled
    // differs from BackendDefault: it does not fall back to the configured timeout.
    switch (timeout.kind()) {
        case TimeoutPolicy::Kind::BackendDefault:
            time_limit = backend.config().default_command_timeout();
            break;
        case TimeoutPolicy::Kind::Limit:
            time_limit = timeout.duration();
            break;
        case TimeoutPolicy::Kind::Disabled:
            break;
    }

    // From here on a failure drops the started gateway, which shuts it down.
    std::optional<network::GatewayRuntime> gateway;
    if (network_plan.mode == MacosNetworkPlan::Mode::Proxied) {
        auto started =
            HALVERN_TRY(steps.start_gateway(sandbox->network(), backend.config().gateway),
                        MacosBackendError::network);
        // The port is known only once the gateway runs. It must be in the plan before the profile
        // is built, and it is read before the gateway is moved away on the next line.
        network_plan.ingress_port = started.port();
        gateway.emplace(std::move(started));
    }

    auto profile = HALVERN_TRY(steps.build_profile(filesystem_plan, network_plan),
                               MacosBackendError::seatbelt_profile);
    auto command = HALVERN_TRY(prepared.command_spec(backend), MacosBackendError::contract);

    // Uses the same host_environment as the storage root did, so with a snapshot both the TMPDIR
    // lookup and the command's variables start from one source.
    auto input = HALVERN_TRY(
        MacosBackend::environment_input(launch_environment_base(*sandbox), host_environment));
    auto variables = HALVERN_TRY(prepared.apply_environment(backend, std::move(input)),
                                 MacosBackendError::contract);
    // Comes after apply_environment, so the proxy variables are put onto the composed set and are
    // not themselves input to the composition. Without a port there is nothing to point them at.
    if (network_plan.mode == MacosNetworkPlan::Mode::Proxied && network_plan.ingress_port) {
        apply_proxy_environment(variables, *network_plan.ingress_port);
    }

    PreparedLaunch launch;
    // The process started is the Seatbelt executable; the requested program appears only among its
    // arguments, after "--".
    launch.command.program = backend.config().seatbelt_executable();
    launch.command.arguments = seatbelt_arguments(profile, *command);
    auto directory = HALVERN_TRY(prepared.working_directory(backend), MacosBackendError::contract);
    launch.command.working_directory = *directory;
    // Exactly these variables: nothing of the host's environment reaches the command unless the
    // composed environment kept it.
    launch.command.environment.clear();
    for (auto& [name, value] : variables) {
        launch.command.environment.emplace(name, std::move(value));
    }
    launch.stdio = HALVERN_TRY(prepared.stdio(backend), MacosBackendError::contract);
    // A failure to find the helper is reported as ProcessStart, one of the kinds with_io()
    // accepts, so its text begins "failed to start macOS Seatbelt process".
    launch.helper_executable =
        HALVERN_TRY(backend.config().helper_executable(), [](halvern_sys::IoError error) {
            return MacosBackendError::with_io(MacosBackendError::Kind::ProcessStart,
                                              std::move(error));
        });
    launch.time_limit = time_limit;
    launch.storage_root = std::move(storage_root);
    // Hands the running gateway over to the launch as the last step, so every failure above still
    // finds it in the local optional and drops it there.
    if (gateway) {
        launch.gateway.emplace(std::move(*gateway));
    }
    return launch;
}

// Consumes the launch: the gateway is moved into the session, so the same PreparedLaunch must not
// be launched again.
std::expected<process::launchd::Session, MacosBackendError> launch_session(
    PreparedLaunch&& launch) {
    return HALVERN_TRY(process::launchd::Session::launch(
                           launch.helper_executable, launch.command, launch.time_limit,
                           launch.stdio.stdin, launch.stdio.stdout, launch.stdio.stderr,
                           std::move(launch.gateway), launch.storage_root),
                       MacosBackendError::helper);
}

}  // namespace halvern_macos::backend
