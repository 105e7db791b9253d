// Partial grants: what survives the narrowing of a plan's policy, and what stops it.

#include <gtest/gtest.h>

#include <functional>

#include "fixtures.hpp"

namespace {

using namespace preflight_test;
using halvern::preflight::AuthorizedPlan;
using halvern::preflight::PreflightError;
using halvern_policy::local_ipc::LocalIpcEndpoint;
using halvern_policy::network::DomainMode;
using halvern_policy::network::RuleAccess;
using halvern_policy::network::UnixSocketMode;
using halvern_policy_compose::AccessDecision;
using halvern_policy_compose::NetworkDecision;

// For grants that must be accepted. A refusal is recorded with its message, and value() then
// throws, so the test does not go on with a plan it never got.
AuthorizedPlan authorized(const PreflightPlan& plan, PermissionSet approved) {
    auto result = plan.authorize(grant_for(plan, std::move(approved)));
    EXPECT_TRUE(result) << result.error().message();
    return std::move(result).value();
}

// Shows the rules in policy order, each closed by a semicolon, as in "Read /data;". It reads the
// selector of each target, so it suits policies without globs.
std::string rule_list(const FilesystemPolicy& policy) {
    std::string shown;
    for (const FilesystemRule& rule : policy.rules) {
        shown += std::string(halvern_policy::access::access_mode_name(rule.access)) + " " +
                 rule.target.selector().path() + ";";
    }
    return shown;
}

// The plan asks for /data both as Read and as Write; each grant approves one operation only.
// The rule of the other operation is dropped, never turned into the approved one. The plan's
// own policy stays the ceiling, where the two rules of equal depth meet as Read, so approving
// the write never makes /data writable.
TEST(Narrowing, ARuleSurvivesOnlyWithItsOwnOperationApproved) {
    const PlanInputs inputs(
        SandboxPolicy{
            restricted({selector_rule(PathSelector::absolute("/data"), AccessMode::Read),
                        selector_rule(PathSelector::absolute("/data"), AccessMode::Write),
                        selector_rule(PathSelector::absolute("/logs"), AccessMode::Read)}),
            NetworkPolicy()},
        PathResolutionContext());
    const PreflightPlan plan = inputs.plan();
    // rules is the text expected from rule_list and also serves as the trace label.
    struct Case {
        FilesystemOperation approved;
        const char* rules;
    };
    const Case cases[] = {
        {FilesystemOperation::Write, "Write /data;"},
        {FilesystemOperation::Read, "Read /data;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        const AuthorizedPlan result = authorized(plan, filesystem_set({{c.approved, "/data"}}));
        const auto& filesystem = result.effective.filesystem();
        // requested() is the narrowed policy before the ceiling limits it, so the approved
        // operation shows here: the first case lists Write /data although the decision below is
        // Read.
        EXPECT_EQ(rule_list(filesystem.requested()), c.rules);
        const auto context = result.effective.path_context(inputs.context).value();
        // Read in both cases, for different reasons: an approved write is held down by the
        // ceiling, while an approved read asks for nothing more.
        EXPECT_EQ(filesystem.access_for_path("/data/x", context).value(), AccessDecision::Read);
        // The ceiling still allows reading /logs, but the rule is gone from the request, and the
        // ceiling does not bring it back.
        EXPECT_EQ(filesystem.access_for_path("/logs/x", context).value(), AccessDecision::Deny);
    }
}

// A read-only subpath stays with its parent under a partial grant; with two workspace roots each
// resolved subpath is offered to every kept parent, and the one below the other root stops it.
TEST(Narrowing, ReadOnlySubpathsOfAWorkspaceRule) {
    // Writing is allowed in src, except in src/vendor, which may only be read.
    FilesystemRule write = selector_rule(PathSelector::workspace("src").value(), AccessMode::Write);
    write = std::move(write)
                .with_read_only_subpath(PathSelector::workspace("src/vendor").value())
                .value();
    const SandboxPolicy policy{restricted({write}), NetworkPolicy()};

    const PlanInputs one_root(policy, workspaces({"/w1"}));
    const PreflightPlan single = one_root.plan();
    // The plan also requests Read on /w1/src/vendor. Leaving that out makes the grant partial, so
    // the policy is really narrowed and the plan's own sandbox is not simply returned.
    const AuthorizedPlan kept =
        authorized(single, filesystem_set({{FilesystemOperation::Write, "/w1/src"}}));
    const auto context = kept.effective.path_context(one_root.context).value();
    const auto& filesystem = kept.effective.filesystem();
    EXPECT_EQ(filesystem.access_for_path("/w1/src/a", context).value(), AccessDecision::Write);
    EXPECT_EQ(filesystem.access_for_path("/w1/src/vendor/a", context).value(),
              AccessDecision::Read);
    // The narrowed request itself keeps the subpath, not only the plan's policy as the ceiling.
    ASSERT_EQ(filesystem.requested().rules.size(), 1u);
    // Like its parent, the subpath has been resolved from a workspace selector to an absolute
    // path.
    EXPECT_EQ(filesystem.requested().rules[0].read_only_subpaths,
              std::vector<PathSelector>{PathSelector::absolute("/w1/src/vendor")});

    const PlanInputs two_roots(policy, workspaces({"/w1", "/w2"}));
    const PreflightPlan plan = two_roots.plan();
    // Both writes are approved, but the Read entries of the two vendor directories are not, so
    // this too is a partial grant. The rule kept for /w1/src is then offered /w2/src/vendor, which
    // does not lie below it, and the whole narrowing fails.
    auto refused = plan.authorize(grant_for(plan, filesystem_set({
                                                      {FilesystemOperation::Write, "/w1/src"},
                                                      {FilesystemOperation::Write, "/w2/src"},
                                                  })));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), PreflightError::Kind::UnsafeNarrowing);
    EXPECT_EQ(refused.error().message(),
              "approved permission subset cannot be lowered safely: read-only subpath must be "
              "below the writable parent rule");
}

// Domains are restricted and have no allow rule, so the request holds no domain entry and the
// tests can look at sockets alone.
NetworkPolicy enabled_network(UnixSocketMode sockets) {
    NetworkPolicy network;
    network.mode = NetworkMode::Enabled;
    network.domain_mode = DomainMode::Restricted;
    network.unix_socket_mode = sockets;
    return network;
}

// One grant with its expected outcome: the approved texts, the socket mode of the narrowed
// request, and the decision for each listed path.
struct SocketCase {
    std::vector<std::string> approved;
    UnixSocketMode mode;
    std::vector<std::pair<const char*, NetworkDecision>> decisions;
};

// Every case authorizes its own grant against the same plan. more receives the result and the case
// index, for checks that the decisions alone cannot make.
void expect_socket_cases(const PlanInputs& inputs, const std::vector<SocketCase>& cases,
                         const std::function<void(const AuthorizedPlan&, size_t)>& more = {}) {
    const PreflightPlan plan = inputs.plan();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const AuthorizedPlan result = authorized(plan, network_set(cases[i].approved));
        const auto& network = result.effective.network();
        // The mode is read from the narrowed request, whereas the decisions below come from the
        // composed sandbox, in which the plan's policy also counts as the ceiling.
        EXPECT_EQ(network.requested().unix_socket_mode, cases[i].mode);
        for (const auto& [path, decision] : cases[i].decisions) {
            EXPECT_EQ(network.decision_for_unix_socket(path).value(), decision) << path;
        }
        // An empty std::function converts to false; calling it would throw.
        if (more) {
            more(result, i);
        }
    }
}

// Without "unix://enabled" the open socket mode becomes restricted to the approved sockets; a
// deny rule survives every grant.
TEST(Narrowing, UnixSocketRulesKeepWhatWasApproved) {
    NetworkPolicy network = enabled_network(UnixSocketMode::Enabled);
    network = std::move(network).with_unix_socket("/run/a.sock", RuleAccess::Allow).value();
    network = std::move(network).with_unix_socket("/run/b.sock", RuleAccess::Allow).value();
    network = std::move(network).with_unix_socket("/run/c.sock", RuleAccess::Deny).value();
    const PlanInputs inputs(SandboxPolicy{restricted({}), network}, PathResolutionContext());
    const auto allow = NetworkDecision::Allow;
    const auto deny = NetworkDecision::Deny;
    // In the first case the mode falls back to Restricted, so b.sock, which the policy allows but
    // the grant leaves out, is denied just like other.sock, which no rule names. In the second the
    // mode stays open, so both are allowed without an approval of their own, and only the deny
    // rule for c.sock still holds.
    expect_socket_cases(inputs, {
                                    {{"unix:/run/a.sock"},
                                     UnixSocketMode::Restricted,
                                     {{"/run/a.sock", allow},
                                      {"/run/b.sock", deny},
                                      {"/run/c.sock", deny},
                                      {"/run/other.sock", deny}}},
                                    {{"unix://enabled", "unix:/run/a.sock"},
                                     UnixSocketMode::Enabled,
                                     {{"/run/a.sock", allow},
                                      {"/run/b.sock", allow},
                                      {"/run/c.sock", deny},
                                      {"/run/other.sock", allow}}},
                                });
}

// Local-IPC endpoints come back only when their own text is approved: "unix://enabled" opens
// the sockets but brings back no endpoint rule.
TEST(Narrowing, LocalIpcEndpointsKeepWhatWasApproved) {
    NetworkPolicy network = enabled_network(UnixSocketMode::Enabled);
    network = std::move(network)
                  .with_local_ipc(LocalIpcEndpoint::unix_socket("/run/ipc.sock").value(),
                                  RuleAccess::Allow)
                  .value();
    // The pipe is created as Build, but its capability text below ends in build, so a grant must
    // use the lower-case form.
    network = std::move(network)
                  .with_local_ipc(LocalIpcEndpoint::windows_named_pipe(R"(\\.\pipe\Build)").value(),
                                  RuleAccess::Allow)
                  .value();
    network = std::move(network)
                  .with_local_ipc(LocalIpcEndpoint::unix_socket("/run/deny.sock").value(),
                                  RuleAccess::Deny)
                  .value();
    const PlanInputs inputs(SandboxPolicy{restricted({}), network}, PathResolutionContext());
    ASSERT_EQ(
        inputs.plan().request.capabilities().network(),
        network_set({R"(pipe:\\.\pipe\build)", "unix:/run/ipc.sock", "unix://enabled"}).network());

    const auto allow = NetworkDecision::Allow;
    const auto deny = NetworkDecision::Deny;
    // Indexed by the case number, so the rows must keep the order of the cases below. The denied
    // socket is in every row although no grant names it.
    const std::vector<std::vector<std::string>> endpoints = {
        {R"(pipe:\\.\pipe\build)", "unix:/run/deny.sock"},
        {"unix:/run/ipc.sock", "unix:/run/deny.sock"},
        {"unix:/run/deny.sock"},
    };
    // The second and third cases both allow /run/ipc.sock, one through its own rule and the other
    // through the open socket mode. The decisions cannot tell these apart, so the callback
    // compares the endpoint rules that were kept. In the first case only the pipe is approved, and
    // the restricted mode denies both sockets.
    expect_socket_cases(
        inputs,
        {
            {{R"(pipe:\\.\pipe\build)"},
             UnixSocketMode::Restricted,
             {{"/run/ipc.sock", deny}, {"/run/deny.sock", deny}}},
            {{"unix:/run/ipc.sock"},
             UnixSocketMode::Restricted,
             {{"/run/ipc.sock", allow}, {"/run/deny.sock", deny}, {"/run/other.sock", deny}}},
            {{"unix://enabled"},
             UnixSocketMode::Enabled,
             {{"/run/ipc.sock", allow}, {"/run/deny.sock", deny}, {"/run/other.sock", allow}}},
        },
        [&](const AuthorizedPlan& result, size_t i) {
            // Collects the kept endpoints in rule order, deny rules included, since the access is
            // not looked at.
            std::vector<std::string> kept;
            for (const auto& rule : result.effective.network().requested().local_ipc_rules()) {
                kept.push_back(rule.endpoint.is_unix_socket()
                                   ? "unix:" + rule.endpoint.socket_path()
                                   : "pipe:" + rule.endpoint.pipe_text());
            }
            EXPECT_EQ(kept, endpoints[i]);
        });
}

// The plan's sandbox proves its external network boundary with an owner; the narrowed policy is
// composed again without one, so a partial grant cannot keep the boundary.
TEST(Narrowing, AnExternalBoundaryFailsRecomposition) {
    NetworkPolicy external;
    external.mode = NetworkMode::External;
    // Two filesystem rules let a grant leave one out, which forces a new composition without
    // touching the network part.
    const PlanInputs inputs(
        SandboxPolicy{
            restricted({selector_rule(PathSelector::absolute("/data"), AccessMode::Read),
                        selector_rule(PathSelector::absolute("/out"), AccessMode::Write)}),
            external},
        PathResolutionContext(), ExternalOwner::create());
    const PreflightPlan plan = inputs.plan();

    // A full grant returns the plan's own sandbox, which was composed with the owner, so nothing
    // has to be proved again.
    EXPECT_TRUE(plan.authorize(grant_for(plan, plan.request.capabilities())));
    // Narrowing the filesystem to /data would work by itself; the refusal comes from the external
    // network, which this grant does not even mention.
    auto refused =
        plan.authorize(grant_for(plan, filesystem_set({{FilesystemOperation::Read, "/data"}})));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), PreflightError::Kind::UnsafeNarrowing);
    EXPECT_EQ(refused.error().message(),
              "approved permission subset cannot be lowered safely: network external "
              "enforcement requires one shared owner proof");
}

}  // namespace
