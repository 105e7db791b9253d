/*
 * Checks what authorizing a plan does with a grant: a full one returns the plan's own sandbox, a
 * partial one narrows it, and one that is foreign, expired or too small to lower is refused with a
 * known error. The plan tests build a PlanInputs, take its plan, make a grant with grant_for and
 * pass it to authorize. The narrowing functions are also called directly, which shows the
 * resulting rules without the ceiling's effect.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace {

using namespace preflight_test;
using halvern::preflight::PreflightError;
using halvern_policy_compose::AccessDecision;

// Pins the time to a chosen second, so that the edge of the expiry can be tested exactly.
struct FixedClock final : halvern_permissions::UnixClock {
    explicit FixedClock(std::uint64_t at) : seconds(at) {}
    std::uint64_t now_seconds() const override { return seconds; }
    std::uint64_t seconds;
};

// One rule over two roots: the plan requests Write on /w1/src and on /w2/src, so a grant can
// approve half of what a single rule asks for.
PlanInputs two_root_write_inputs() {
    return PlanInputs(
        SandboxPolicy{
            restricted({selector_rule(PathSelector::workspace("src").value(), AccessMode::Write)}),
            NetworkPolicy()},
        workspaces({"/w1", "/w2"}));
}

TEST(Authorize, FullGrantReturnsThePlansOwnSandbox) {
    const PlanInputs inputs = two_root_write_inputs();
    const PreflightPlan plan = inputs.plan();
    auto authorized = plan.authorize(grant_for(plan, plan.request.capabilities()));
    ASSERT_TRUE(authorized) << authorized.error().message();
    const auto context = plan.effective.path_context(inputs.context).value();
    // /w2 is the root that the partial grant in the next test loses; Write here shows that a full
    // grant keeps it.
    EXPECT_EQ(authorized->effective.filesystem().access_for_path("/w2/src/a", context).value(),
              AccessDecision::Write);
}

TEST(Authorize, PartialGrantNarrowsAWriteRuleToOneRoot) {
    const PlanInputs inputs = two_root_write_inputs();
    const PreflightPlan plan = inputs.plan();
    // The workspace selector covers both roots, so keeping the rule unchanged would open /w2/src
    // as well.
    auto authorized =
        plan.authorize(grant_for(plan, filesystem_set({{FilesystemOperation::Write, "/w1/src"}})));
    ASSERT_TRUE(authorized) << authorized.error().message();
    const auto context = authorized->effective.path_context(inputs.context).value();
    const auto& filesystem = authorized->effective.filesystem();
    EXPECT_EQ(filesystem.access_for_path("/w1/src/a", context).value(), AccessDecision::Write);
    EXPECT_EQ(filesystem.access_for_path("/w2/src/a", context).value(), AccessDecision::Deny);

    auto policy = halvern::preflight::narrow_filesystem(
        inputs.policy.filesystem, inputs.context,
        filesystem_set({{FilesystemOperation::Write, "/w1/src"}}).filesystem());
    ASSERT_TRUE(policy);
    ASSERT_EQ(policy->rules.size(), 1u);
    // The selector has become the one approved absolute path, which no longer depends on the
    // workspace roots.
    EXPECT_EQ(policy->rules[0].target.selector(), PathSelector::absolute("/w1/src"));
}

TEST(Authorize, RefusesGrantsThatDoNotFit) {
    const PlanInputs inputs = two_root_write_inputs();
    const PreflightPlan plan = inputs.plan();

    // Same inputs plus a program. Its capabilities include everything plan asks for, yet the grant
    // belongs to another request and must not open this one.
    const PreflightPlan other =
        PreflightPlan::with_process_program(inputs.plan(), "/usr/bin/git").value();
    auto mismatch = plan.authorize(grant_for(other, other.request.capabilities()));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message(), "permission grant does not match the preflight request");

    // With the clock at 1000, a grant that expires at 1000 is already expired, while one that
    // expires at 1100 is still valid. The expiry second itself does not count as valid time.
    const FixedClock clock(1000);
    auto expired = plan.authorize(grant_for(plan, plan.request.capabilities(), 1000), clock);
    auto valid = plan.authorize(grant_for(plan, plan.request.capabilities(), 1100), clock);
    ASSERT_FALSE(expired);
    EXPECT_EQ(expired.error().message(), "permission grant has expired");
    EXPECT_TRUE(valid);
    // The system clock decides when no clock is given: that grant is long expired.
    EXPECT_EQ(plan.authorize(grant_for(plan, plan.request.capabilities(), 1100)).error().message(),
              "permission grant has expired");
    // Also uses the system clock, so the refusal just above comes from the expiry time and not
    // from leaving the clock out.
    EXPECT_TRUE(plan.authorize(grant_for(plan, plan.request.capabilities(), UINT64_MAX)));

    // Keeps the filesystem and network parts whole and drops only the program, so the missing
    // program alone causes the refusal.
    PermissionSet without_program = other.request.capabilities();
    without_program =
        PermissionSet::unchecked(without_program.filesystem(), without_program.network(), {});
    auto partial = other.authorize(grant_for(other, without_program));
    ASSERT_FALSE(partial);
    EXPECT_EQ(partial.error().kind(), PreflightError::Kind::PartialGrant);
    EXPECT_EQ(partial.error().message(),
              "partial permission grants are not supported for this launch");
}

TEST(Authorize, UnrestrictedFilesystemNeedsBothHalves) {
    FilesystemPolicy unrestricted;
    unrestricted.mode = FilesystemMode::Unrestricted;
    const PlanInputs inputs(SandboxPolicy{unrestricted, NetworkPolicy()}, PathResolutionContext());
    const PreflightPlan plan = inputs.plan();
    // The plan requests the marker for Read and for Write. Approving the Read half is refused
    // outright instead of being lowered to a read-only filesystem.
    auto refused = plan.authorize(grant_for(
        plan, filesystem_set({{FilesystemOperation::Read, "filesystem://unrestricted"}})));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "approved permission subset cannot be lowered safely: unrestricted filesystem "
              "access requires an explicit full grant");
}

TEST(Authorize, NetworkNarrowingKeepsApprovedDomainsAndEveryDeny) {
    using halvern_policy::network::DomainMode;
    using halvern_policy::network::RuleAccess;
    NetworkPolicy base;
    base.mode = NetworkMode::Enabled;
    base.domain_mode = DomainMode::Enabled;
    base.local_network_access = true;
    base = std::move(base).with_domain("a.example", RuleAccess::Allow).value();
    base = std::move(base).with_domain("b.example", RuleAccess::Allow).value();
    base = std::move(base).with_domain("evil.example", RuleAccess::Deny).value();
    // Only a.example is approved; b.example, the open domain mode and local network access are
    // left out, and each must be gone from the result.
    PermissionSet approved;
    approved = std::move(approved).with_network(
        halvern_permissions::NetworkCapability::create("a.example").value());
    auto narrowed = halvern::preflight::narrow_network(base, approved.network());
    ASSERT_TRUE(narrowed);
    EXPECT_EQ(narrowed->domain_mode, DomainMode::Restricted);
    EXPECT_FALSE(narrowed->local_network_access);
    std::vector<std::string> patterns;
    for (const auto& rule : narrowed->domain_rules()) {
        patterns.push_back(rule.pattern);
    }
    // b.example is dropped for lack of approval. evil.example stays although the grant does not
    // name it: a deny rule only takes access away, so losing it could widen the policy.
    EXPECT_EQ(patterns, (std::vector<std::string>{"a.example", "evil.example"}));
}

TEST(Authorize, ExecutableMappingsMustBeApprovedInFull) {
    const PlanInputs inputs(
        SandboxPolicy{
            restricted({selector_rule(PathSelector::workspace("src").value(), AccessMode::Write)}),
            NetworkPolicy()},
        std::move(workspaces({"/w"})).with_executable_root("/opt/bin").value());
    const PreflightPlan plan = inputs.plan();
    // Leaves out MapExecutable on /opt/bin, which the plan requests because of the context's
    // executable root. The write itself could be kept, but the grant is refused as partial.
    auto refused =
        plan.authorize(grant_for(plan, filesystem_set({{FilesystemOperation::Write, "/w/src"}})));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), PreflightError::Kind::PartialGrant);
}

}  // namespace
