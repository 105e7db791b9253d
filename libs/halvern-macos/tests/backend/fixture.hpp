/*
 * Turns a network policy and environment specs into a Scenario, prepares it on a MacosBackend
 * built over a temporary directory, and can spawn the resulting command with its output captured.
 * A test calls scenario, may swap the command with set_command, and then calls prepare_launch,
 * which runs backend->prepare and BackendSteps::prepare_launch in turn. The PreparedLaunch that
 * comes back carries the ProcessCommand that run_command takes. A Scenario has to stay alive while
 * a request made from it is in use, and its two optional parts must be filled before
 * prepare_launch dereferences them, which scenario does.
 */
#pragma once

// The backend tests' common ground: a backend whose Seatbelt executable is a file of the test's
// own, composed launches that own everything their request borrows, and a runner that starts a
// prepared command the way the helper does.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backend/steps.hpp"
#include "halvern_macos/backend/backend.hpp"
#include "halvern_macos/filesystem/plan.hpp"
#include "halvern_macos/network/plan.hpp"
#include "halvern_network_proxy_testing/loopback.hpp"
#include "halvern_network_proxy_testing/origin.hpp"
#include "halvern_platform/private_network.hpp"
#include "halvern_platform_testing/without_capability.hpp"
#include "halvern_policy/sandbox_policy.hpp"
#include "halvern_policy_compose/compose.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys/spawn.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"

namespace backend_test {

using halvern_backend_api::execution::HostEnvironment;
using halvern_backend_api::model::BackendRequest;
using halvern_backend_api::model::PathResolutionContext;
using halvern_backend_api::model::StdioModes;
using halvern_command::command::CommandSpec;
using halvern_command::environment::EnvironmentBase;
using halvern_command::environment::EnvironmentOverride;
using halvern_command::environment::EnvironmentSpec;
using halvern_command::request::CommandRequest;
using halvern_command::request::StdioMode;
using halvern_command::request::TimeoutPolicy;
using halvern_macos::backend::apply_proxy_environment;
using halvern_macos::backend::BackendSteps;
using halvern_macos::backend::LaunchSteps;
using halvern_macos::backend::MacosBackend;
using halvern_macos::backend::PreparedLaunch;
using halvern_macos::backend::seatbelt_arguments;
using halvern_macos::config::MacosBackendConfig;
using halvern_macos::error::MacosBackendError;
using halvern_macos::error::MacosNetworkError;
using halvern_macos::error::SeatbeltProfileError;
using halvern_macos::network::GatewayRuntime;
using halvern_macos::seatbelt::SeatbeltProfile;
using halvern_policy::AccessMode;
using halvern_policy::SandboxPolicy;
using halvern_policy::filesystem::FilesystemPolicy;
using halvern_policy::filesystem::FilesystemRule;
using halvern_policy::network::DomainMode;
using halvern_policy::network::NetworkMode;
using halvern_policy::network::NetworkPolicy;
using halvern_policy::network::RuleAccess;
using halvern_policy::network::UnixSocketMode;
using halvern_policy::path::PathSelector;
using halvern_policy_compose::PolicyCeiling;
using halvern_sys::testing::TemporaryDirectory;
using halvern_text::Duration;
using Variables = std::map<std::string, std::optional<std::string>>;

inline constexpr const char* kHelper = "/opt/halvern/halvern-macos-helper";

inline NetworkPolicy disabled_network() {
    return NetworkPolicy{};
}

// Opens all four switches and adds no rule, so the network is on but no gateway is started for it.
// That makes it the counterpart to proxied_network, which differs by a single domain rule.
inline NetworkPolicy unrestricted_network() {
    NetworkPolicy policy;
    policy.mode = NetworkMode::Enabled;
    policy.domain_mode = DomainMode::Enabled;
    policy.unix_socket_mode = UnixSocketMode::Enabled;
    policy.local_network_access = true;
    return policy;
}

// One domain rule is enough to need the gateway.
inline NetworkPolicy proxied_network() {
    // Denying one name on an otherwise open policy is the smallest change that brings in the
    // gateway. value() throws if the rule is refused, so a bad rule cannot pass as a plain open
    // policy.
    return unrestricted_network().with_domain("denied.test", RuleAccess::Deny).value();
}

// A composed launch of `echo hi there` in the workspace w, which the policy lets it read; it
// owns everything the backend request borrows.
struct Scenario {
    SandboxPolicy policy;
    EnvironmentSpec requested_environment;
    PolicyCeiling ceiling;
    // Empty until the policy, environment and ceiling above are in place, because composition
    // reads those three.
    std::optional<halvern_policy_compose::EffectiveSandbox> sandbox;
    std::optional<CommandRequest> command;
    PathResolutionContext runtime;
};

class BackendFixture : public ::testing::Test {
  protected:
    // The directory member is already built when this body runs, so both paths can be used at
    // once. The stream is a temporary that closes at the end of its statement, so the file is
    // complete before the configuration is given its path. It is created without execute
    // permission and serves as a path to name; tests that run a command use another Seatbelt
    // executable.
    BackendFixture() {
        std::filesystem::create_directory(w());
        std::ofstream(seatbelt()) << "#!/bin/sh\n";
        auto config =
            MacosBackendConfig::with_seatbelt_executable(MacosBackendConfig(), seatbelt()).value();
        config = MacosBackendConfig::with_helper_executable(std::move(config), kHelper).value();
        backend.emplace(MacosBackend::create(std::move(config)).value());
    }

    std::string w() const { return dir.join("w"); }
    std::string seatbelt() const { return dir.join("sandbox-exec"); }

    // Builds the launch on the heap, so references into it stay valid when the pointer is
    // returned. The steps depend on their order: policy and environment first, then the ceiling
    // made from them, then the composed sandbox, and last the command and its directory.
    std::unique_ptr<Scenario> scenario(NetworkPolicy network,
                                       EnvironmentSpec requested = EnvironmentSpec::inherit_core(),
                                       std::optional<EnvironmentSpec> ceiling_environment = {},
                                       TimeoutPolicy timeout = TimeoutPolicy::backend_default()) {
        auto made = std::make_unique<Scenario>(Scenario{
            SandboxPolicy{
                FilesystemPolicy::restricted(
                    {FilesystemRule::from_target(PathSelector::absolute(w()), AccessMode::Read)
                         .value()}),
                std::move(network)},
            requested,
            {},
            std::nullopt,
            std::nullopt,
            {}});
        // The ceiling repeats the scenario's own policy, so only the environment can differ from
        // what was requested. Without a ceiling environment it equals the request; with
        // inherit_core over a requested inherit_all, the launch gets just the core names from the
        // host.
        made->ceiling = PolicyCeiling{made->policy, std::nullopt,
                                      ceiling_environment.value_or(requested), std::nullopt};
        halvern_policy_compose::CompositionRequest composition{
            made->policy, made->requested_environment, made->ceiling};
        made->sandbox.emplace(
            halvern_policy_compose::compose::compose(std::move(composition)).value());
        CommandRequest command(
            CommandSpec::with_args(CommandSpec::create("echo").value(), {"hi", "there"}).value());
        // Set before the request is moved into with_environment, which then carries it along.
        command.timeout = timeout;
        made->command.emplace(CommandRequest::with_environment(std::move(command), requested));
        // The workspace doubles as the current directory; prepare refuses a runtime context that
        // has none.
        made->runtime.current_directory = w();
        return made;
    }

    // The scenario's command replaced, with the same environment.
    static void set_command(Scenario& launch, std::string program, std::vector<std::string> args) {
        // A whole new request takes the old one's place, so a timeout given to scenario does not
        // carry over. The composed sandbox stays as it was.
        CommandRequest command(
            CommandSpec::with_args(CommandSpec::create(std::move(program)).value(), std::move(args))
                .value());
        // emplace destroys the previous command, so call this before making a BackendRequest from
        // the scenario.
        launch.command.emplace(
            CommandRequest::with_environment(std::move(command), launch.requested_environment));
    }

    // A backend like the fixture's whose Seatbelt executable is the double, which checks the
    // command line and runs the program.
    MacosBackend backend_with_seatbelt_double() const {
        // Starts from a copy of the fixture's configuration, so the helper path stays kHelper and
        // just the Seatbelt executable changes. The result is a separate instance and must prepare
        // its own requests, since a backend refuses those prepared by another.
        auto config = MacosBackendConfig::with_seatbelt_executable(
                          MacosBackendConfig(backend->config()), HALVERN_SEATBELT_DOUBLE)
                          .value();
        return MacosBackend::create(std::move(config)).value();
    }

    // A backend that really launches: the given Seatbelt executable, and the helper staged in
    // the native directory with the launcher beside it.
    static MacosBackend launching_backend(const std::string& seatbelt_executable) {
        // Starts from a default configuration and uses nothing of the fixture's directory, which
        // is why it can be static.
        auto config =
            MacosBackendConfig::with_seatbelt_executable(MacosBackendConfig(), seatbelt_executable)
                .value();
        config = MacosBackendConfig::with_helper_executable(
                     std::move(config), HALVERN_NATIVE_DIR "/halvern-macos-helper")
                     .value();
        return MacosBackend::create(std::move(config)).value();
    }

    // Runs both stages on the fixture's backend and returns the outcome of the second. Passing {}
    // for host gives an empty snapshot, not a null one, so variables of the test process do not
    // leak in. Tests replace single steps through the last parameter.
    std::expected<PreparedLaunch, MacosBackendError> prepare_launch(
        const Scenario& launch, const HostEnvironment& host,
        const LaunchSteps& steps = LaunchSteps::system()) const {
        auto prepared =
            backend->prepare(BackendRequest(*launch.command, *launch.sandbox), launch.runtime);
        EXPECT_TRUE(prepared) << prepared.error().message();
        return BackendSteps::prepare_launch(*backend, std::move(*prepared), &host, steps);
    }

    // Declared before the backend so that it is built first and destroyed last; the backend's
    // configuration names a file inside it.
    TemporaryDirectory dir;
    // Optional because it can be created only after the constructor body has written the Seatbelt
    // file.
    std::optional<MacosBackend> backend;
};

// The gateway needs a namespace of its own, which needs the privilege to make one.
inline bool private_network_available(std::string& reason) {
    // Makes a real attempt instead of looking up a capability, and drops the result on return. The
    // reason is written only on failure.
    auto probe = halvern_platform::listen_in_private_network();
    if (!probe) {
        reason = "making a network namespace needs CAP_SYS_ADMIN: " + probe.error().message();
    }
    return probe.has_value();
}

struct CommandRun {
    // The raw wait status, not the exit code: an exit with 126 has to be read through WEXITSTATUS,
    // while a clean exit is plain 0. Empty when the spawn or the wait failed.
    std::optional<int> status;
    std::string out;
    std::string err;
};

// Runs a prepared command the way the helper does: exactly its environment, in its directory.
inline CommandRun run_command(const halvern_macos::process::ProcessCommand& command) {
    auto out = halvern_sys::make_pipe().value();
    auto err = halvern_sys::make_pipe().value();
    halvern_sys::SpawnRequest request;
    request.program = command.program;
    // The first argument is the program's own name, as argv requires; the command's arguments
    // follow it.
    request.arguments.push_back(command.program);
    request.arguments.insert(request.arguments.end(), command.arguments.begin(),
                             command.arguments.end());
    for (const auto& [name, value] : command.environment) {
        request.environment.push_back(name + "=" + value.value_or(""));
    }
    request.standard_streams = {-1, out.write.get(), err.write.get()};
    request.working_directory = command.working_directory;
    auto child = halvern_sys::spawn(request);
    if (!child) {
        // A failed spawn leaves the status empty and puts its message where the child's error
        // output would be, so a test that prints err shows the cause.
        return CommandRun{std::nullopt, {}, child.error().message()};
    }
    // The parent's write ends must be closed before reading. While one stays open the pipe has a
    // writer, and read_to_end would not reach the end even after the child exits.
    out.write.reset();
    err.write.reset();
    CommandRun result;
    result.out = halvern_sys::read_to_end(out.read.get()).value_or("");
    result.err = halvern_sys::read_to_end(err.read.get()).value_or("");
    // A failed wait is folded into an empty status, the same as a wait that gives none.
    result.status = halvern_sys::wait_for_child(*child).value_or(std::nullopt);
    return result;
}

// A loopback origin in the host's namespace that answers one fixed body and keeps the request
// head it received.
struct LoopbackOrigin {
    static inline const std::string kBody = "hello from the origin\n";

    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(server.port()) + "/path";
    }

    // Declared before the server, whose initializer passes this pointer on. Sharing it lets a test
    // read the request head that the server stored.
    std::shared_ptr<std::string> received = std::make_shared<std::string>();
    // The length is computed from the body, 22 bytes here, so changing kBody keeps the reply well
    // formed.
    halvern_test::Origin server{halvern_test::Origin::reply_with(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody,
        received)};
};

// curl's arguments for one quiet request that prints the body, a line feed and the status.
inline std::vector<std::string> curl_arguments(const std::vector<std::string>& arguments) {
    // curl honours -q only as the first argument, where it skips the user's configuration file.
    // --show-error brings back the error messages that --silent would hide. For kBody with status
    // 200 the output is the body, its own line feed, the added one, and then 200.
    std::vector<std::string> words = {"-q", "--silent",    "--show-error",  "--max-time",
                                      "20", "--write-out", "\n%{http_code}"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return words;
}

}  // namespace backend_test
