/*
 * Supplies the request tests with composed sandboxes and with a backend whose behaviour a test can
 * set and observe. Composition holds the policy inputs and composes them on demand; FakeBackend
 * prepares a request through the real prepare_for, reads it back through the checked accessors and
 * produces a FakeChild. Its launch hands control to launch_via, so tests exercise the library's
 * own sequence while the fake records calls and arguments.
 */
#pragma once

// Composed sandboxes and a counting fake backend for the contract tests.

#include <string>

#include "halvern_backend_api/execution.hpp"
#include "halvern_policy/filesystem.hpp"
#include "halvern_policy/network.hpp"
#include "halvern_policy/sandbox_policy.hpp"
#include "halvern_policy_compose/compose.hpp"
#include "halvern_policy_testing/policies.hpp"

namespace backend_test {

using namespace halvern_backend_api::model;
using halvern_command::environment::EnvironmentSpec;
using halvern_policy::AccessMode;
using halvern_policy::SandboxPolicy;
using halvern_policy::filesystem::FilesystemMode;
using halvern_policy::filesystem::FilesystemPolicy;
using halvern_policy::filesystem::FilesystemRule;
using halvern_policy::network::NetworkMode;
using halvern_policy::network::NetworkPolicy;
using halvern_policy::path::PathSelector;
using halvern_policy_compose::model::WorkspaceRoots;
using halvern_sys::UniqueFd;

// Turns each pair into a rule on an absolute path. An empty list is valid and gives a restricted
// policy with no path rules of its own.
inline FilesystemPolicy restricted_with(
    std::initializer_list<std::pair<const char*, AccessMode>> rules) {
    std::vector<FilesystemRule> list;
    for (const auto& [path, access] : rules) {
        list.push_back(halvern_policy::testing::absolute_rule(path, access));
    }
    return halvern_policy::testing::restricted(std::move(list));
}

using halvern_policy::testing::filesystem_of_mode;

inline NetworkPolicy disabled_network() {
    return halvern_policy::testing::network_of_mode(NetworkMode::Disabled);
}

// One composition that owns everything it borrowed, so tests can keep the sandbox around.
struct Composition {
    SandboxPolicy requested;
    EnvironmentSpec environment;
    halvern_policy_compose::PolicyCeiling ceiling;
    // Absent and empty differ: nullopt means no roots were composed, while an empty WorkspaceRoots
    // counts as composed and adds scope capabilities.
    std::optional<WorkspaceRoots> requested_roots;

    halvern_policy_compose::EffectiveSandbox compose() const {
        halvern_policy_compose::CompositionRequest request{requested, environment, ceiling};
        request.workspace_roots = requested_roots;
        // value() throws if composition fails, so a bad fixture stops the test instead of passing
        // on an unusable sandbox.
        return halvern_policy_compose::compose::compose(std::move(request)).value();
    }
};

// Uses one policy and one environment as both request and ceiling, so the ceiling does not narrow
// what was asked for.
inline Composition same_on_both_sides(FilesystemPolicy filesystem,
                                      EnvironmentSpec environment = EnvironmentSpec::inherit_core(),
                                      NetworkPolicy network = disabled_network()) {
    SandboxPolicy policy{std::move(filesystem), std::move(network)};
    // The ceiling copies policy and environment, so it must be built before the next line moves
    // them away.
    halvern_policy_compose::PolicyCeiling ceiling{policy, std::nullopt, environment, std::nullopt};
    return Composition{std::move(policy), std::move(environment), std::move(ceiling), std::nullopt};
}

struct FakeError {
    std::string text;
    std::string message() const { return text; }
};

// A child that has already ended well: waiting gives status 0 at once and killing succeeds.
class FakeChild {
  public:
    using Error = FakeError;

    explicit FakeChild(std::optional<UniqueFd> out) : stdout_(std::move(out)) {}

    std::uint32_t id() const { return 7; }
    const UniqueFd* stdin() const { return nullptr; }
    const UniqueFd* stdout() const { return stdout_ ? &*stdout_ : nullptr; }
    const UniqueFd* stderr() const { return nullptr; }
    std::optional<UniqueFd> take_stdin() { return std::nullopt; }
    std::optional<UniqueFd> take_stdout() { return std::exchange(stdout_, std::nullopt); }
    std::optional<UniqueFd> take_stderr() { return std::nullopt; }
    // An engaged optional holding 0 means the child has exited, unlike an empty one.
    std::expected<std::optional<int>, FakeError> try_wait() { return std::optional<int>(0); }
    std::expected<int, FakeError> wait() { return 0; }
    std::expected<void, FakeError> kill() { return {}; }
    halvern_text::Deadline end_deadline() const { return halvern_text::Deadline::never(); }

  private:
    std::optional<UniqueFd> stdout_;
};

// A backend that declares what a test tells it to and counts what it was asked to do.
class FakeBackend final : public halvern_backend_api::execution::DynSandbox {
  public:
    using Child = FakeChild;
    using Error = FakeError;

    explicit FakeBackend(BackendCapabilities declared)
        : identity_(BackendIdentity::create()), declared(declared) {}

    const BackendIdentity& identity() const override { return identity_; }
    // Returns the current value, so a test that changes declared after preparation alters what
    // check_reader sees.
    BackendCapabilities capabilities() const override { return declared; }

    std::expected<PreparedBackendRequest, FakeError> prepare(
        const BackendRequest& request, const PathResolutionContext& runtime) const {
        // Counted before the attempt, so refused preparations are included.
        ++prepared;
        // Passing *this binds the prepared request to this instance, which spawn later relies on
        // when it reads the request.
        auto result = request.prepare_for(*this, runtime);
        if (!result) {
            return std::unexpected(FakeError{result.error().message()});
        }
        return std::move(*result);
    }

    std::expected<FakeChild, FakeError> spawn(
        PreparedBackendRequest&& request,
        const halvern_backend_api::execution::HostEnvironment* host_environment) const {
        ++spawned;
        last_host_environment = host_environment;
        // Takes the request over at once, so it is consumed even when spawning fails.
        const PreparedBackendRequest taken = std::move(request);
        // The configured failure comes before the directory is read, so last_directory keeps its
        // earlier value in that case.
        if (spawn_error) {
            return std::unexpected(FakeError{*spawn_error});
        }
        auto directory = taken.working_directory(*this);
        if (!directory) {
            return std::unexpected(FakeError{directory.error().message()});
        }
        // Copies the string, because the pointer leads into taken, which is destroyed on return.
        last_directory = **directory;
        return FakeChild(std::nullopt);
    }

    std::expected<std::unique_ptr<halvern_backend_api::execution::SandboxChild>,
                  halvern_backend_api::execution::SandboxExecutionError>
    launch(const BackendRequest& request, const PathResolutionContext& runtime,
           const halvern_backend_api::execution::HostEnvironment* host_environment) const override {
        return halvern_backend_api::execution::launch_via(*this, request, runtime,
                                                          host_environment);
    }

    BackendIdentity identity_;
    BackendCapabilities declared;
    std::optional<std::string> spawn_error;
    // The records are mutable because prepare, spawn and launch are const.
    mutable int prepared = 0;
    mutable int spawned = 0;
    mutable std::string last_directory;
    // Only the address is kept, so a test can compare it but must keep the snapshot alive to read
    // through it.
    mutable const halvern_backend_api::execution::HostEnvironment* last_host_environment = nullptr;
};

inline BackendCapabilities every_capability() {
    BackendCapabilities all;
    for (BackendCapability capability : all_backend_capabilities()) {
        all.insert(capability);
    }
    return all;
}

// Leaves out the listed capabilities, which lets a test provoke one particular refusal; names
// listed twice make no difference.
inline BackendCapabilities every_capability_but(std::initializer_list<BackendCapability> missing) {
    BackendCapabilities some;
    for (BackendCapability capability : all_backend_capabilities()) {
        if (std::find(missing.begin(), missing.end(), capability) == missing.end()) {
            some.insert(capability);
        }
    }
    return some;
}

}  // namespace backend_test
