// The plans' entry points read a prepared request: only the backend that prepared it, with the
// capabilities it had then, may lower it, and what they hand to the disk lowering is the
// prepared sandbox and path context.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/declaring_backend.hpp"
#include "filesystem/lowering.hpp"
#include "halvern_macos/filesystem/plan.hpp"
#include "halvern_macos/network/plan.hpp"
#include "halvern_policy/sandbox_policy.hpp"
#include "halvern_policy_compose/compose.hpp"
#include "halvern_policy_testing/policies.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"
#include "network/lowering.hpp"

namespace {

using namespace halvern_backend_api::model;
using halvern_command::command::CommandSpec;
using halvern_command::environment::EnvironmentSpec;
using halvern_macos::error::MacosFilesystemError;
using halvern_macos::error::MacosNetworkError;
using halvern_macos::filesystem::FilesystemLoweringInput;
using halvern_macos::filesystem::MacosFilesystemPlan;
using halvern_macos::network::MacosNetworkPlan;
using halvern_macos::network::NetworkLoweringInput;
using halvern_policy::AccessMode;
using halvern_policy::SandboxPolicy;
using halvern_policy::filesystem::FilesystemPolicy;
using halvern_policy::filesystem::FilesystemRule;
using halvern_policy::network::NetworkMode;
using halvern_policy::network::NetworkPolicy;
using halvern_policy::network::RuleAccess;
using halvern_policy::network::UnixSocketMode;
using halvern_policy::path::PathSelector;
using halvern_policy_compose::AccessDecision;
using halvern_policy_compose::NetworkDecision;
using halvern_policy_compose::PolicyCeiling;
using Paths = std::vector<std::string>;

using backend_test::DeclaringBackend;
using backend_test::every_capability_but;

FilesystemRule rule(PathSelector selector, AccessMode access) {
    return halvern_policy::testing::selector_rule(std::move(selector), access);
}

using halvern_policy::testing::restricted;

// Every field not set here keeps its NetworkPolicy default, so two policies built by this helper
// differ only in their socket mode. The fixture relies on that: the requested side and the ceiling
// part ways on the network only over Unix sockets.
NetworkPolicy enabled(UnixSocketMode sockets) {
    NetworkPolicy policy;
    policy.mode = NetworkMode::Enabled;
    policy.domain_mode = halvern_policy::network::DomainMode::Enabled;
    policy.unix_socket_mode = sockets;
    return policy;
}

// One composed launch under a ceiling that differs from the requested policy, on a real disk:
// the workspace root w is writable as requested but only readable under the ceiling, its
// subdirectory out is writable on both sides, and docs holds an executable runtime root.
class PreparedLowering : public ::testing::Test {
  protected:
    // The initializers call make_dir, which reads dir, so dir has to be constructed before the
    // path members. The remaining members have their in-class values by the time the body runs,
    // which is why the body can already use environment and runtime.
    PreparedLowering()
        : w(make_dir("w")),
          out(make_dir("w/out")),
          docs(make_dir("docs")),
          runtime_root(make_dir("docs/rt")),
          socket_target(dir.path() + "/target.sock"),
          socket_link(dir.path() + "/link.sock") {
        // An empty regular file takes the place of a listening socket, since these tests compare
        // socket paths and open no connection.
        std::ofstream(socket_target) << "";
        std::filesystem::create_symlink(socket_target, socket_link);
        // The socket rule names the link, not its target, so a plan that lists the target shows
        // that the link was resolved on the way. A rejected rule makes value() throw here instead
        // of leaving a policy without the socket.
        requested =
            SandboxPolicy{restricted({rule(PathSelector::workspace_root(), AccessMode::Write),
                                      rule(PathSelector::absolute(docs), AccessMode::Read)}),
                          std::move(enabled(UnixSocketMode::Restricted))
                              .with_unix_socket(socket_link, RuleAccess::Allow)
                              .value()};
        // The effective access is what both sides grant. For w, Write requested against Read here
        // gives Read; for w/out, Write inherited from w against Write here gives Write; docs is
        // Read on both sides. The filesystem test's expected roots follow from these three
        // results, so a change to either policy has to be carried over there.
        ceiling = PolicyCeiling{
            SandboxPolicy{
                restricted({rule(PathSelector::workspace_root(), AccessMode::Read),
                            rule(PathSelector::workspace("out").value(), AccessMode::Write),
                            rule(PathSelector::absolute(docs), AccessMode::Read)}),
                enabled(UnixSocketMode::Enabled)},
            Paths{w}, environment, std::nullopt};
        halvern_policy_compose::CompositionRequest composition{requested, environment, *ceiling};
        composition.workspace_roots = Paths{w};
        // The workspace roots have to be set before this line, because the composition is moved
        // away here. A failed composition throws from value(), so no test body runs with an empty
        // sandbox.
        sandbox.emplace(halvern_policy_compose::compose::compose(std::move(composition)).value());
        // Each with_ call consumes the context and hands back a new one, which has to be assigned
        // to runtime again before the next step uses it.
        runtime = std::move(runtime).with_workspace_root(w).value();
        runtime = std::move(runtime).with_executable_root(runtime_root).value();
        runtime.current_directory = w;
    }

    // Creates missing parents as well and returns the joined path as plain text. The tests compare
    // that text exactly with the lowered roots, so it has to be spelled the way the lowering
    // spells it.
    std::string make_dir(const std::string& relative) {
        const std::string path = dir.path() + "/" + relative;
        std::filesystem::create_directories(path);
        return path;
    }

    // The error text is evaluated only when the expectation fails. The expectation does not stop
    // the test by itself, but value() then throws, so a failed preparation is logged first and no
    // caller receives an unusable request.
    PreparedBackendRequest prepare(const SandboxBackend& backend) {
        auto prepared = BackendRequest(command, *sandbox).prepare_for(backend, runtime);
        EXPECT_TRUE(prepared) << prepared.error().message();
        return std::move(prepared).value();
    }

    // The disk lowering fed straight from the composed sandbox, as the reference result.
    MacosFilesystemPlan lower_filesystem_directly() const {
        // Built from the same runtime that prepare() passes on, so the reference and the prepared
        // request start from the same roots and current directory.
        const auto context = sandbox->path_context(runtime).value();
        const auto sides = sandbox->filesystem().lowering();
        auto plan = halvern_macos::filesystem::lower_filesystem(FilesystemLoweringInput{
            sides.requested, sides.ceiling, halvern_policy::filesystem::FilesystemMode::Restricted,
            context.context(),
            [&](std::string_view path) -> std::expected<AccessDecision, MacosFilesystemError> {
                // An error from the access query is unwrapped and throws; it is not converted to
                // MacosFilesystemError. The lambda borrows the local context, so it must not be
                // called after this function returns.
                return sandbox->filesystem().access_for_path(path, context).value();
            }});
        EXPECT_TRUE(plan) << plan.error().message();
        return std::move(plan).value();
    }

    MacosNetworkPlan lower_network_directly() const {
        const auto& network = sandbox->network();
        // The mode and the two flags are written out by hand, not read from the prepared request.
        // They describe this fixture's policies and have to be revisited when those change.
        auto plan = halvern_macos::network::lower_network(NetworkLoweringInput{
            network.requested(), network.ceiling(), NetworkMode::Enabled, false, true,
            [&](std::string_view path) -> std::expected<NetworkDecision, MacosNetworkError> {
                return network.decision_for_unix_socket(path).value();
            }});
        EXPECT_TRUE(plan) << plan.error().message();
        return std::move(plan).value();
    }

    // Declared first so that it exists before the paths below are built from it, and is destroyed
    // after all of them.
    halvern_sys::testing::TemporaryDirectory dir;
    std::string w;
    std::string out;
    std::string docs;
    std::string runtime_root;
    std::string socket_target;
    std::string socket_link;
    EnvironmentSpec environment = EnvironmentSpec::inherit_core();
    SandboxPolicy requested;
    std::optional<PolicyCeiling> ceiling;
    std::optional<halvern_policy_compose::EffectiveSandbox> sandbox;
    halvern_policy::PathResolutionContext runtime;
    // The command is never started: the tests only prepare a request for it and lower the result.
    halvern_command::request::CommandRequest command{CommandSpec::create("tool").value()};
};

// Both plans refuse a reader other than the preparing backend as it was, with the contract's
// own text, before they look at the policy or the disk.
TEST_F(PreparedLowering, OnlyThePreparingBackendAsItWasMayLower) {
    DeclaringBackend preparing;
    const PreparedBackendRequest prepared = prepare(preparing);

    DeclaringBackend other;
    struct Case {
        const char* name;
        // A reference, not a copy: the second row reads the very object whose capabilities the
        // loop changes, so the change is visible through it.
        const SandboxBackend& reader;
        // Taken away from the preparing backend, whichever backend the row reads with. With
        // nullopt nothing is taken away.
        std::optional<BackendCapability> dropped;
        BackendContractError::Kind kind;
        const char* message;
    };
    // Each row breaks one condition only. The first keeps all capabilities and changes the
    // instance; the second keeps the instance and drops StdioPipe. The reported kind therefore
    // tells which check refused.
    const Case cases[] = {
        {"another instance with the same capabilities", other, std::nullopt,
         BackendContractError::Kind::BackendIdentityMismatch,
         "prepared backend request belongs to a different backend instance"},
        {"the preparing instance after losing a capability", preparing,
         BackendCapability::StdioPipe, BackendContractError::Kind::BackendCapabilitiesMismatch,
         "backend capabilities changed after request preparation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set afresh for each row, after the request was prepared, so no row inherits the
        // capability dropped by another.
        preparing.declared = every_capability_but(c.dropped);
        const SandboxBackend& reader = c.reader;

        const auto filesystem = MacosFilesystemPlan::lower(reader, prepared);
        ASSERT_FALSE(filesystem);
        EXPECT_EQ(filesystem.error().kind(), MacosFilesystemError::Kind::BackendContract);
        // Has to be an ASSERT, since the next line dereferences the pointer.
        ASSERT_NE(filesystem.error().backend_contract(), nullptr);
        EXPECT_EQ(filesystem.error().backend_contract()->kind(), c.kind);
        // The whole text is compared, so a prefix added by the plan's own error type would fail
        // here.
        EXPECT_EQ(filesystem.error().message(), c.message);

        const auto network = MacosNetworkPlan::lower(reader, prepared);
        ASSERT_FALSE(network);
        EXPECT_EQ(network.error().kind(), MacosNetworkError::Kind::BackendContract);
        ASSERT_NE(network.error().backend_contract(), nullptr);
        EXPECT_EQ(network.error().backend_contract()->kind(), c.kind);
        EXPECT_EQ(network.error().message(), c.message);
    }

    // Given back its capabilities, the preparing backend reads the request again.
    preparing.declared = every_capability_but(std::nullopt);
    // A refusal is not remembered: the same request, already refused in both rows, lowers once the
    // declared capabilities match again. This also shows that the refusals did not come from a
    // request that could never be lowered.
    EXPECT_TRUE(MacosFilesystemPlan::lower(preparing, prepared));
    EXPECT_TRUE(MacosNetworkPlan::lower(preparing, prepared));
}

TEST_F(PreparedLowering, FilesystemPlanIsTheDiskLoweringOfThePreparedSandbox) {
    DeclaringBackend backend;
    const PreparedBackendRequest prepared = prepare(backend);
    const auto plan = MacosFilesystemPlan::lower(backend, prepared);
    ASSERT_TRUE(plan) << plan.error().message();
    const MacosFilesystemPlan direct = lower_filesystem_directly();

    // The ceiling decides: w is only readable, out is writable, and the runtime root comes from
    // the prepared path context.
    EXPECT_EQ(plan->read_roots, (Paths{docs, w, out}));
    // w is missing although the request asked to write it, because the ceiling grants it Read
    // only.
    EXPECT_EQ(plan->write_roots, (Paths{out}));
    EXPECT_EQ(plan->executable_roots, (Paths{runtime_root}));
    EXPECT_FALSE(plan->unrestricted);

    // The literal values above catch a mistake shared by both routes; the comparison with the
    // direct lowering also covers the denied paths and globs, for which no literal values are
    // given.
    EXPECT_EQ(plan->read_roots, direct.read_roots);
    EXPECT_EQ(plan->write_roots, direct.write_roots);
    EXPECT_EQ(plan->executable_roots, direct.executable_roots);
    EXPECT_EQ(plan->denied_paths, direct.denied_paths);
    EXPECT_EQ(plan->write_denied_paths, direct.write_denied_paths);
    EXPECT_EQ(plan->deny_globs, direct.deny_globs);
    EXPECT_EQ(plan->protected_globs, direct.protected_globs);
    EXPECT_EQ(plan->unrestricted, direct.unrestricted);
}

TEST_F(PreparedLowering, NetworkPlanIsTheLoweringOfThePreparedSandbox) {
    DeclaringBackend backend;
    const PreparedBackendRequest prepared = prepare(backend);
    const auto plan = MacosNetworkPlan::lower(backend, prepared);
    ASSERT_TRUE(plan) << plan.error().message();
    const MacosNetworkPlan direct = lower_network_directly();

    // The restricted requested side narrows the open ceiling to the one socket, through its link.
    EXPECT_EQ(plan->mode, MacosNetworkPlan::Mode::Proxied);
    EXPECT_FALSE(plan->ingress_port.has_value());
    // The ceiling's socket mode is Enabled, so a plan made from the ceiling alone would not show
    // the requested restriction.
    EXPECT_FALSE(plan->unix_sockets.allow_all);
    // Only target.sock is listed; the link.sock named by the rule does not appear beside it.
    EXPECT_EQ(plan->unix_sockets.paths, (Paths{socket_target}));

    EXPECT_EQ(plan->mode, direct.mode);
    // Compares two optionals, so this also holds when both are empty, as the check above expects
    // for the prepared plan.
    EXPECT_EQ(plan->ingress_port, direct.ingress_port);
    EXPECT_EQ(plan->unix_sockets.allow_all, direct.unix_sockets.allow_all);
    EXPECT_EQ(plan->unix_sockets.paths, direct.unix_sockets.paths);
}

}  // namespace
