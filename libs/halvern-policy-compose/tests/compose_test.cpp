/*
 * Tests composition from the outside: which error wins when a request breaks several rules, how a
 * bad policy is attributed to its side, and how workspace roots are cleaned up and carried into
 * the sandbox. Most expectations compare the full message text, so rewording an error breaks them
 * too.
 */
#include "halvern_policy_compose/compose.hpp"

#include <gtest/gtest.h>

#include "halvern_policy_testing/policies.hpp"

namespace {

using namespace halvern_policy::testing;
using halvern_command::environment::EnvironmentSpec;
using halvern_policy_compose::CompositionError;
using halvern_policy_compose::CompositionRequest;
using halvern_policy_compose::PolicyCeiling;
using halvern_policy_compose::compose::compose;
using halvern_policy_compose::model::WorkspaceRoots;
using halvern_policy_compose::ownership::ExternalOwner;

const auto kRestricted = FilesystemMode::Restricted;
const auto kFsExternal = FilesystemMode::External;
const auto kDisabled = NetworkMode::Disabled;
const auto kNetExternal = NetworkMode::External;

// Fixes the order in which compose() reports problems: enforcement ownership, then owner proofs,
// then workspace roots. Rows that break two rules at once show which one is reported.
TEST(Compose, ChecksRunInOrder) {
    // Two separate create() calls give owners that do not match, which the "distinct owners" row
    // needs; the "one shared owner" row uses the same value on both sides.
    const ExternalOwner shared = ExternalOwner::create();
    const ExternalOwner other = ExternalOwner::create();
    // The ceiling's roots are not a column, because the loop gives every row the same ones.
    struct Case {
        const char* name;
        SandboxPolicy requested;
        SandboxPolicy ceiling;
        std::optional<ExternalOwner> request_owner;
        std::optional<ExternalOwner> ceiling_owner;
        std::optional<WorkspaceRoots> requested_roots;
        const char* error;  // null when composition succeeds
    };
    // The first row pairs an External filesystem with a Restricted one and also asks for
    // "/outside", yet expects the ownership error. "owner before roots" likewise combines an
    // unneeded owner with the relative root "rel". Where both boundaries are external and the
    // proof fails, the filesystem is the one named.
    const Case cases[] = {
        {"filesystem ownership before roots", sandbox_policy(kFsExternal, kDisabled),
         sandbox_policy(kRestricted, kDisabled), std::nullopt, std::nullopt,
         WorkspaceRoots{"/outside"}, "filesystem enforcement ownership cannot be composed safely"},
        {"network ownership", sandbox_policy(kRestricted, kNetExternal),
         sandbox_policy(kRestricted, kDisabled), std::nullopt, std::nullopt, std::nullopt,
         "network enforcement ownership cannot be composed safely"},
        {"network external without owners", sandbox_policy(kRestricted, kNetExternal),
         sandbox_policy(kRestricted, kNetExternal), std::nullopt, std::nullopt, std::nullopt,
         "network external enforcement requires one shared owner proof"},
        {"both external name the filesystem", sandbox_policy(kFsExternal, kNetExternal),
         sandbox_policy(kFsExternal, kNetExternal), std::nullopt, std::nullopt, std::nullopt,
         "filesystem external enforcement requires one shared owner proof"},
        {"distinct owners", sandbox_policy(kFsExternal, kNetExternal),
         sandbox_policy(kFsExternal, kNetExternal), shared, other, std::nullopt,
         "filesystem external enforcement requires one shared owner proof"},
        {"one owner only", sandbox_policy(kRestricted, kNetExternal),
         sandbox_policy(kRestricted, kNetExternal), shared, std::nullopt, std::nullopt,
         "network external enforcement requires one shared owner proof"},
        {"one shared owner", sandbox_policy(kFsExternal, kNetExternal),
         sandbox_policy(kFsExternal, kNetExternal), shared, shared, std::nullopt, nullptr},
        {"owner on the ceiling of a local policy", sandbox_policy(kRestricted, kDisabled),
         sandbox_policy(kRestricted, kDisabled), std::nullopt, shared, std::nullopt,
         "filesystem external owner proof is only valid for external enforcement"},
        {"owner before roots", sandbox_policy(kRestricted, kDisabled),
         sandbox_policy(kRestricted, kDisabled), shared, std::nullopt, WorkspaceRoots{"rel"},
         "filesystem external owner proof is only valid for external enforcement"},
        {"roots last", sandbox_policy(kRestricted, kDisabled),
         sandbox_policy(kRestricted, kDisabled), std::nullopt, std::nullopt, WorkspaceRoots{"/w2"},
         "requested workspace root \"/w2\" is outside the policy ceiling"},
        {"plain local policy", sandbox_policy(kRestricted, kDisabled),
         sandbox_policy(kRestricted, kDisabled), std::nullopt, std::nullopt, WorkspaceRoots{"/w/a"},
         nullptr},
    };
    // The requested environment inherits less than the ceiling's inherit_all(), and it is the same
    // in every row, so differences between rows come from the policies, owners and roots.
    const EnvironmentSpec environment = EnvironmentSpec::inherit_core();
    for (const Case& c : cases) {
        // With "/w" as the only ceiling root, "/w/a" is granted and "/w2" is not. The second shows
        // that containment goes by whole path components and not by a shared text prefix.
        PolicyCeiling ceiling{c.ceiling, WorkspaceRoots{"/w"}, EnvironmentSpec::inherit_all(),
                              c.ceiling_owner};
        CompositionRequest request{c.requested, environment, ceiling};
        request.workspace_roots = c.requested_roots;
        request.external_owner = c.request_owner;
        auto result = compose(std::move(request));
        if (c.error == nullptr) {
            // The streamed text is evaluated only if the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(result) << c.name << ": " << result.error().message();
        } else {
            // ASSERT leaves the test at once when composition unexpectedly succeeds, so error()
            // below is not read from a result that has none.
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().message(), c.error) << c.name;
        }
    }
}

// Puts the same invalid policy on one side at a time, with a valid one opposite, so that only the
// prefix of the message and the kind can tell the cases apart.
TEST(Compose, InvalidPoliciesAreReportedBySide) {
    FilesystemPolicy broken = filesystem_of_mode(FilesystemMode::Unrestricted);
    // A scan depth is a local setting, which an unrestricted filesystem policy may not contain;
    // this one field makes the policy invalid.
    broken.glob_scan_max_depth = 3;
    const SandboxPolicy invalid = sandbox_policy(std::move(broken), network_of_mode(kDisabled));
    const SandboxPolicy valid = sandbox_policy(kRestricted, kDisabled);
    const EnvironmentSpec environment;

    // No roots and no owner are given, which leaves the policy as the only thing that can be
    // refused.
    const PolicyCeiling good_ceiling{valid, std::nullopt, environment, std::nullopt};
    EXPECT_EQ(compose(CompositionRequest{invalid, environment, good_ceiling}).error().message(),
              "requested sandbox policy is invalid: unrestricted and external filesystem policies "
              "cannot contain local settings");
    const PolicyCeiling bad_ceiling{invalid, std::nullopt, environment, std::nullopt};
    auto result = compose(CompositionRequest{valid, environment, bad_ceiling});
    EXPECT_EQ(result.error().kind(), CompositionError::Kind::InvalidCeiling);
    EXPECT_EQ(result.error().message(),
              "policy ceiling is invalid: unrestricted and external filesystem policies cannot "
              "contain local settings");
}

// Follows roots from the builders through compose(), checking that they are normalised on the way
// in and reach the sandbox unchanged.
TEST(Compose, WorkspaceRootBuilders) {
    const SandboxPolicy policy = sandbox_policy(kRestricted, kDisabled);
    const EnvironmentSpec environment;
    auto ceiling = PolicyCeiling::with_workspace_roots(
        PolicyCeiling{policy, std::nullopt, environment, std::nullopt}, {"/w/", "/w", "/x"});
    ASSERT_TRUE(ceiling);
    // "/w/" and "/w" count as the same root, and the spelling given first is the one kept.
    EXPECT_EQ(ceiling->workspace_roots, (WorkspaceRoots{"/w/", "/x"}));
    // The builder itself reports a bad root, before compose() is called.
    EXPECT_EQ(PolicyCeiling::with_workspace_roots(
                  PolicyCeiling{policy, std::nullopt, environment, std::nullopt}, {""})
                  .error()
                  .message(),
              "invalid workspace root \"\": root must not be empty");

    // Passes an empty list on purpose: it asks for no workspace roots at all, which differs from
    // leaving the roots unset.
    auto request = CompositionRequest::with_workspace_roots(
        CompositionRequest{policy, environment, *ceiling}, {});
    ASSERT_TRUE(request);
    EXPECT_EQ(request->workspace_roots, WorkspaceRoots{});  // present though empty
    auto sandbox = compose(std::move(*request));
    ASSERT_TRUE(sandbox);
    // The empty list must survive composition as a present value, because an absent one would let
    // the runtime's own roots in when a path context is built.
    EXPECT_EQ(sandbox->requested_workspace_roots(), WorkspaceRoots{});
    EXPECT_EQ(sandbox->ceiling_workspace_roots(), (WorkspaceRoots{"/w/", "/x"}));
}

}  // namespace
