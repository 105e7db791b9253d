/*
 * Checks how a sandbox policy and a path context become a permission request made of plain
 * capability texts, and how those texts affect its grant id. PlanInputs holds the policy and
 * context, and its plan() gives a finished plan. Tests that expect a refusal call
 * PreflightPlan::from_policy with the same parts instead, because it returns the error.
 * Capabilities have to be exact and distinct, since two different rights with one text would share
 * a grant.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "halvern_core/preflight/capability_text.hpp"
#include "halvern_permissions/canonical.hpp"

namespace {

using namespace preflight_test;
using halvern::preflight::PreflightError;
using halvern::preflight::sha256_digest;
using halvern_policy::local_ipc::LocalIpcEndpoint;
using halvern_policy::network::DomainMode;
using halvern_policy::network::RuleAccess;
using halvern_policy::network::UnixSocketMode;

TEST(PreflightPlan, RequestJsonOfASmallPolicy) {
    FilesystemRule write = selector_rule(PathSelector::workspace("src").value(), AccessMode::Write);
    // The subpath lies inside the writable directory and turns up in the request as a read entry
    // of its own, "/w/src/ro" beside the write of "/w/src".
    write =
        std::move(write).with_read_only_subpath(PathSelector::workspace("src/ro").value()).value();
    const PlanInputs inputs(
        SandboxPolicy{
            restricted({std::move(write), selector_rule(PathSelector::tmpdir(), AccessMode::Read),
                        deny_glob("/w/**/*.key")}),
            NetworkPolicy()},
        workspaces({"/w"}));
    const PreflightPlan plan = inputs.plan();
    // The whole text is compared, so key order and spacing count too. Entries do not follow the
    // policy's order: the write rule is given first but comes third, after both reads, and the
    // deny comes last. The temporary directory has no path in this context and is shown by its
    // selector.
    EXPECT_EQ(plan.request.serialize(),
              "{\"tool_id\":\"tool\",\"tool_version\":\"1.0\",\"manifest_digest\":\"" +
                  sha256_digest("manifest") + "\",\"config_digest\":\"" + sha256_digest("config") +
                  "\",\"platform\":\"macos\",\"architecture\":\"arm64\",\"capabilities\":{"
                  "\"filesystem\":[{\"operation\":\"read\",\"path\":\"/w/src/ro\"},"
                  "{\"operation\":\"read\",\"path\":\"selector:PathSelector { kind: Tmpdir }\"},"
                  "{\"operation\":\"write\",\"path\":\"/w/src\"},"
                  "{\"operation\":\"deny\",\"path\":\"glob:/w/**/*.key\"}],"
                  "\"network\":[],\"child_processes\":[]}}");
    ASSERT_TRUE(plan.narrowing.has_value());
    EXPECT_EQ(plan.narrowing->workspace_roots, std::optional<std::vector<std::string>>({"/w"}));
}

TEST(PreflightPlan, UnresolvedWorkspaceSelectorIsNamedByItsDebugForm) {
    // The default context has no workspace root to join "src" to. Planning still succeeds, and the
    // text keeps the subpath, so selectors for different subpaths stay distinct.
    const PlanInputs inputs(
        SandboxPolicy{
            restricted({selector_rule(PathSelector::workspace("src").value(), AccessMode::Read)}),
            NetworkPolicy()},
        PathResolutionContext());
    const PreflightPlan plan = inputs.plan();
    const auto& filesystem = plan.request.capabilities().filesystem();
    ASSERT_EQ(filesystem.size(), 1u);
    EXPECT_EQ(filesystem[0].path(), "selector:PathSelector { kind: WorkspaceRoot(\"src\") }");
}

TEST(PreflightPlan, ModesAndNetworkRulesGiveTheirTexts) {
    FilesystemPolicy unrestricted;
    unrestricted.mode = FilesystemMode::Unrestricted;
    NetworkPolicy network;
    network.mode = NetworkMode::Enabled;
    network.domain_mode = DomainMode::Enabled;
    network.unix_socket_mode = UnixSocketMode::Enabled;
    network.local_network_access = true;
    // Each with_ call consumes the policy, so network is moved in and assigned back every time.
    network = std::move(network).with_domain("Example.COM", RuleAccess::Allow).value();
    network = std::move(network).with_domain("evil.example", RuleAccess::Deny).value();
    network = std::move(network).with_unix_socket("/run/a.sock", RuleAccess::Allow).value();
    network = std::move(network)
                  .with_local_ipc(LocalIpcEndpoint::windows_named_pipe("\\\\.\\pipe\\Svc").value(),
                                  RuleAccess::Allow)
                  .value();
    PathResolutionContext context =
        PathResolutionContext().with_executable_root("/opt/bin").value();
    const PlanInputs inputs(SandboxPolicy{unrestricted, network}, context);
    const PreflightPlan plan = inputs.plan();
    const auto& capabilities = plan.request.capabilities();

    std::vector<std::string> filesystem;
    for (const auto& capability : capabilities.filesystem()) {
        filesystem.push_back(std::string(capability.operation().name()) + " " + capability.path());
    }
    // Unrestricted access has no list of paths, so one marker stands for reading and one for
    // writing. The executable root comes from the context, not the policy, and still gets its own
    // entry.
    EXPECT_EQ(filesystem, (std::vector<std::string>{"read filesystem://unrestricted",
                                                    "write filesystem://unrestricted",
                                                    "map-executable /opt/bin"}));
    std::vector<std::string> endpoints;
    for (const auto& capability : capabilities.network()) {
        endpoints.push_back(capability.endpoint());
    }
    EXPECT_EQ(endpoints, (std::vector<std::string>{"example.com", "network://enabled",
                                                   "network://local", "pipe:\\\\.\\pipe\\svc",
                                                   "unix://enabled", "unix:/run/a.sock"}));
}

TEST(PreflightPlan, DisabledNetworkWithLocalAccessGivesOnlyTheLocalMarker) {
    NetworkPolicy network;
    network.local_network_access = true;
    const PlanInputs inputs(SandboxPolicy{restricted({}), network}, PathResolutionContext());
    const PreflightPlan plan = inputs.plan();
    const auto& endpoints = plan.request.capabilities().network();
    ASSERT_EQ(endpoints.size(), 1u);
    EXPECT_EQ(endpoints[0].endpoint(), "network://local");
}

TEST(PreflightPlan, AddingAProgramChangesTheGrantId) {
    const PlanInputs inputs(SandboxPolicy{restricted({}), NetworkPolicy()}, workspaces({"/w"}));
    const PreflightPlan first = inputs.plan();
    // Planning twice from the same inputs must give one id; without this, the inequality below
    // could come from ids that differ on every call.
    EXPECT_EQ(first.request.grant_id().to_hex(), inputs.plan().request.grant_id().to_hex());

    // A fresh plan is passed in, which leaves the first one untouched for the comparison.
    const PreflightPlan with_program =
        PreflightPlan::with_process_program(inputs.plan(), "/usr/bin/git").value();
    EXPECT_NE(with_program.request.grant_id().to_hex(), first.request.grant_id().to_hex());
    ASSERT_EQ(with_program.request.capabilities().child_processes().size(), 1u);
    EXPECT_EQ(with_program.request.capabilities().child_processes()[0].program(), "/usr/bin/git");
    // Adding a program must not drop the narrowing that the plan already carried.
    EXPECT_TRUE(with_program.narrowing.has_value());
}

TEST(PreflightPlan, InvalidInputsAreInvalidRequests) {
    const PlanInputs inputs(SandboxPolicy{restricted({}), NetworkPolicy()},
                            PathResolutionContext());
    auto empty_program = PreflightPlan::with_process_program(inputs.plan(), "");
    ASSERT_FALSE(empty_program);
    EXPECT_EQ(empty_program.error().kind(), PreflightError::Kind::InvalidRequest);
    // The message is built in layers: the request prefix, the capability prefix, then the rule
    // that was broken. A bad digest, below, belongs to no capability and so lacks the middle
    // layer.
    EXPECT_EQ(empty_program.error().message(),
              "invalid permission request: invalid capability: program must be non-empty and "
              "NUL-free");

    PreflightIdentity bad = identity();
    // Too short and in upper case, unlike the 64 lower-case digits that sha256_digest gives.
    bad.config_digest = "ABC";
    auto plan =
        PreflightPlan::from_policy(inputs.policy, inputs.context, inputs.compose(), std::move(bad));
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), "invalid permission request: invalid config digest");
}

// A lossy text would show both "/w/a\xFF" and "/w/a\xFE" as "/w/a\u{FFFD}": one capability for
// two directories, so that a grant approved for one workspace would open the other.
TEST(PreflightPlan, AContextPathThatIsNotUtf8IsRefused) {
    const auto workspace_write = [] {
        return selector_rule(PathSelector::workspace_root(), AccessMode::Write);
    };
    // Each case places one malformed byte sequence in a different source of path text, and all
    // must end in the same error.
    struct Case {
        const char* name;
        FilesystemRule rule;
        PathResolutionContext context;
    };
    // No workspace root is given, so the temporary directory is the only path that can cause the
    // refusal.
    PathResolutionContext tmpdir = workspaces({});
    tmpdir.tmpdir = "/tmp/t\xff";
    // Here the bad byte sits in the policy's own subpath, while the workspace root it is used with
    // is valid.
    FilesystemRule with_subpath =
        workspace_write().with_read_only_subpath(PathSelector::workspace("r\xfe").value()).value();
    // The bytes FF and FE never occur in UTF-8, while C3 opens a two-byte sequence that the string
    // then cuts short. The second-root case shows that a valid first root does not hide a bad one,
    // and the deny case that a rule granting nothing is checked as well.
    const Case cases[] = {
        {"workspace root", workspace_write(), workspaces({"/w/a\xff"})},
        {"second workspace root", workspace_write(), workspaces({"/w/b", "/w/a\xfe"})},
        {"deny of a workspace path",
         selector_rule(PathSelector::workspace("x").value(), AccessMode::Deny),
         workspaces({"/w/a\xff"})},
        {"read-only subpath", with_subpath, workspaces({"/w/b"})},
        {"temporary directory", selector_rule(PathSelector::tmpdir(), AccessMode::Write), tmpdir},
        {"truncated sequence", workspace_write(), workspaces({"/w/\xc3"})},
    };
    for (const Case& c : cases) {
        // Names the case in a failure report. A failed ASSERT leaves the whole test, so later
        // cases would not run.
        SCOPED_TRACE(c.name);
        const PlanInputs inputs(SandboxPolicy{restricted({c.rule}), NetworkPolicy()}, c.context);
        auto plan =
            PreflightPlan::from_policy(inputs.policy, inputs.context, inputs.compose(), identity());
        ASSERT_FALSE(plan);
        EXPECT_EQ(plan.error().kind(), PreflightError::Kind::InvalidRequest);
        EXPECT_EQ(plan.error().message(),
                  "invalid permission request: invalid capability: filesystem path must be valid "
                  "UTF-8");
    }

    // With no filesystem rules, the executable root is the only source of the bad byte. The setter
    // accepts it, so the refusal comes from planning.
    const PlanInputs executable(SandboxPolicy{restricted({}), NetworkPolicy()},
                                PathResolutionContext().with_executable_root("/opt/\xff").value());
    auto mapped = PreflightPlan::from_policy(executable.policy, executable.context,
                                             executable.compose(), identity());
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error().kind(), PreflightError::Kind::InvalidRequest);

    // Paths in UTF-8, ASCII or not, are their own texts, each with its own grant id.
    const auto plan_for = [&](const char* root) {
        return PlanInputs(SandboxPolicy{restricted({workspace_write()}), NetworkPolicy()},
                          workspaces({root}))
            .plan();
    };
    const PreflightPlan accented = plan_for("/w/\xc3\xa9");
    ASSERT_EQ(accented.request.capabilities().filesystem().size(), 1u);
    // The root selector appears as the workspace root followed by "/.", and the two-byte character
    // passes through unchanged.
    EXPECT_EQ(accented.request.capabilities().filesystem()[0].path(), "/w/\xc3\xa9/.");
    // The two roots differ only in their last byte, A9 against A8, and that must be enough to
    // separate the grants.
    EXPECT_NE(accented.request.grant_id(), plan_for("/w/\xc3\xa8").request.grant_id());
}

TEST(PreflightPlan, Sha256DigestIsLowercaseHex) {
    // Requests carry digests in this form, so a change of letter case or length here would change
    // their serialized text as well.
    EXPECT_EQ(sha256_digest(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
