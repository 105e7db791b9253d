/*
 * Builds everything a launch of `true` needs once, in create, and keeps it in one State, so that
 * the timed calls measure a launch and not the set-up. From create, a rule list becomes a policy,
 * the policy is composed, and the result is stored beside the command and the host's environment.
 * run_once and prepare_once then build a fresh request from those stored parts on each call. Both
 * give nothing or a failure's text, the shape median_ms takes for the work it times.
 */
#include "launch_road.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "halvern_core/native.hpp"
#include "halvern_macos/backend/backend.hpp"
#include "halvern_platform_testing/processes.hpp"
#include "halvern_policy/sandbox_policy.hpp"
#include "halvern_policy_compose/compose.hpp"

namespace halvern_bench {

namespace {

using halvern_backend_api::execution::DynSandbox;
using halvern_backend_api::execution::HostEnvironment;
using halvern_macos::backend::MacosBackend;
using halvern_macos::config::MacosBackendConfig;
using halvern_policy::AccessMode;
using halvern_policy::filesystem::FilesystemRule;
using halvern_policy::path::PathSelector;

// The workspace writable, then `count` rules on nested directories below workspace/rules, read
// and deny in turn; with `existing`, every other one is made. Of the missing ones the read rules
// are skipped and the denials kept, which puts the guard of reads on their directory. A
// write rule would bring globs for its protected paths, which every root's line repeats.
std::expected<std::vector<FilesystemRule>, std::string> rules_below(const std::string& workspace,
                                                                    std::size_t count,
                                                                    bool existing) {
    // The workspace rule goes in first and is the one rule here that keeps its default for a
    // missing path, so the workspace should exist before the call.
    std::vector<FilesystemRule> rules;
    auto rule = FilesystemRule::from_target(PathSelector::absolute(workspace), AccessMode::Write);
    if (!rule) {
        return std::unexpected(rule.error().message());
    }
    rules.push_back(std::move(*rule));
    constexpr AccessMode kTurns[] = {AccessMode::Read, AccessMode::Deny};
    for (std::size_t i = 0; i < count; ++i) {
        // At most 64 rule directories share a parent: rule 130 names rules/g2/d130.
        const std::string path =
            workspace + "/rules/g" + std::to_string(i / 64) + "/d" + std::to_string(i);
        if (existing && i % 2 == 0) {
            std::filesystem::create_directories(path);
        }
        // The mode changes every two rules while existence changes every rule, so both modes get
        // made and missing paths. With `existing`, 0 is a made read, 1 a missing read, 2 a made
        // denial and 3 a missing denial; then the pattern repeats.
        auto each = FilesystemRule::from_target(PathSelector::absolute(path), kTurns[i / 2 % 2]);
        if (!each) {
            return std::unexpected(each.error().message());
        }
        each->missing_path = halvern_policy::filesystem::MissingPathBehavior::Skip;
        rules.push_back(std::move(*each));
    }
    return rules;
}

}  // namespace

// What create leaves for the timed calls, which only read it. create fills it by position, so a
// change to the order of the fields must be made there too.
struct LaunchRoad::State {
    std::unique_ptr<DynSandbox> sandbox;
    // The same backend on its own, for the host's side without a launch.
    MacosBackend backend;
    halvern_command::request::CommandRequest command;
    halvern_policy_compose::model::types::EffectiveSandbox composed;
    halvern_backend_api::model::PathResolutionContext runtime;
    HostEnvironment host;
};

LaunchRoad::LaunchRoad(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The moves and the destructor are defaulted here because a unique_ptr can only delete a State
// whose definition is known, and the header merely declares it. A road that was moved from holds
// no State and must not be run.
LaunchRoad::LaunchRoad(LaunchRoad&&) noexcept = default;
LaunchRoad& LaunchRoad::operator=(LaunchRoad&&) noexcept = default;
LaunchRoad::~LaunchRoad() = default;

std::expected<LaunchRoad, std::string> LaunchRoad::create(const std::string& workspace,
                                                          std::size_t rules, bool existing,
                                                          const std::string& tmpdir) {
    // Asked before anything is built, so a machine that cannot run launches gives its reason
    // instead of a later, less direct error.
    if (const auto reason = halvern_platform_testing::job_cgroups_unavailable()) {
        return std::unexpected("no launches here: " + *reason);
    }
    auto config = MacosBackendConfig::with_seatbelt_executable(
        MacosBackendConfig(), HALVERN_NATIVE_DIR "/halvern-sandbox-exec");
    // The second path is set only if the first was accepted, so the one check below reports a
    // failure of either.
    if (config) {
        config = MacosBackendConfig::with_helper_executable(
            std::move(*config), HALVERN_NATIVE_DIR "/halvern-macos-helper");
    }
    if (!config) {
        return std::unexpected(config.error().message());
    }
    // This backend has to be made before the sandbox, since the sandbox's call moves the
    // configuration away.
    auto backend = MacosBackend::create(*config);
    if (!backend) {
        return std::unexpected(backend.error().message());
    }
    auto sandbox = halvern::native::native_sandbox_with(std::move(*config));
    if (!sandbox) {
        return std::unexpected(sandbox.error().message());
    }

    // Like the baseline `bwrap --unshare-net --ro-bind / / true`: no network, and the files the
    // command needs readable; without more rules the workspace is the one writable place.
    auto filesystem_rules = rules_below(workspace, rules, existing);
    if (!filesystem_rules) {
        return std::unexpected(filesystem_rules.error());
    }
    // The rule names TMPDIR only by its selector; the directory itself is supplied further down,
    // in the runtime context and the host's environment, under the same condition. Change these
    // together.
    if (!tmpdir.empty()) {
        auto rule = FilesystemRule::from_target(PathSelector::tmpdir(), AccessMode::Write);
        if (!rule) {
            return std::unexpected(rule.error().message());
        }
        filesystem_rules->push_back(std::move(*rule));
    }
    const halvern_policy::SandboxPolicy policy{
        halvern_policy::filesystem::FilesystemPolicy::restricted(std::move(*filesystem_rules)),
        halvern_policy::network::NetworkPolicy{}};
    const auto environment = halvern_command::environment::EnvironmentSpec::inherit_core();
    // The ceiling repeats the very policy and environment being requested, so the request asks for
    // nothing beyond it.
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
    // The host's environment is written out rather than taken from this process, so the caller's
    // own PATH and TMPDIR do not enter the figures.
    HostEnvironment host{{"PATH", "/usr/bin:/bin"}};
    if (!tmpdir.empty()) {
        runtime.tmpdir = tmpdir;
        host.push_back({"TMPDIR", tmpdir});
    }
    auto state =
        std::make_unique<State>(State{std::move(*sandbox), std::move(*backend), command,
                                      std::move(*composed), std::move(runtime), std::move(host)});
    return LaunchRoad(std::move(state));
}

std::expected<void, std::string> LaunchRoad::run_once() const {
    // The child is owned by this function, so its destruction also falls inside the time median_ms
    // takes.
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
    // An exit code can be read only from a child that exited, hence the order of the tests; death
    // by a signal counts as a failure. The message carries the raw wait status, in which exit code
    // 1 appears as 256.
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        return std::unexpected("true did not exit 0 (wait status " + std::to_string(*status) + ")");
    }
    return {};
}

// The first failing run ends the measurement and its samples are dropped. `rounds` must be at
// least 1, because the median needs a sample to read.
std::expected<double, std::string> median_ms(
    int rounds, const std::function<std::expected<void, std::string>()>& run) {
    std::vector<double> samples;
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        if (auto ran = run(); !ran) {
            return std::unexpected(ran.error());
        }
        samples.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(samples.begin(), samples.end());
    // With samples 1, 2, 4 and 9, middle is 2 and the result is (2 + 4) / 2 = 3; with 1, 2 and 9
    // it is the 2 at index 1.
    const std::size_t middle = samples.size() / 2;
    return samples.size() % 2 == 1 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
}

// Uses the State's own backend, not the sandbox run_once launches through. The prepared value is
// moved into the second step, so every call has to prepare anew; the resulting launch is only
// checked for success and then dropped.
std::expected<void, std::string> LaunchRoad::prepare_once() const {
    auto prepared = state_->backend.prepare(
        halvern_backend_api::model::BackendRequest(state_->command, state_->composed),
        state_->runtime);
    if (!prepared) {
        return std::unexpected(prepared.error().message());
    }
    const auto launch = state_->backend.prepare_launch(std::move(*prepared), &state_->host);
    if (!launch) {
        return std::unexpected(launch.error().message());
    }
    return {};
}

}  // namespace halvern_bench
