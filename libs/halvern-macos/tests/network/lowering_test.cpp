// Tests of lowering network policies into plans.
#include "network/lowering.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "halvern_sys_testing/temporary_directory.hpp"

namespace {

using namespace halvern_policy::network;
using halvern_macos::error::MacosNetworkError;
using halvern_macos::network::lower_network;
using halvern_macos::network::MacosNetworkPlan;
using halvern_macos::network::NetworkLoweringInput;
using Paths = std::vector<std::string>;

// Checks how a requested network policy and a ceiling policy combine into one macOS plan. Small
// helpers build the policies, `lower` works out the mode and the per-path socket decision both
// sides agree on, and `lower_network` turns that into a plan or an error. The tests then compare
// the plan's mode and socket set, or the refusal text.
NetworkPolicy enabled(UnixSocketMode sockets) {
    NetworkPolicy policy;
    policy.mode = NetworkMode::Enabled;
    policy.domain_mode = DomainMode::Enabled;
    policy.unix_socket_mode = sockets;
    return policy;
}

// The policy is taken by value, so the caller's copy keeps its rules and can still serve as the
// other side of a comparison.
NetworkPolicy with_socket(NetworkPolicy policy, const std::string& path, RuleAccess access) {
    return std::move(policy).with_unix_socket(path, access).value();
}

// Both sides decide; the answer is their meet.
std::expected<MacosNetworkPlan, MacosNetworkError> lower(const NetworkPolicy& requested,
                                                         const NetworkPolicy& ceiling,
                                                         bool isolation = false,
                                                         bool restricted = false) {
    // A mode survives only when both sides name the same one. Enabled against External, for
    // example, falls back to Disabled.
    NetworkMode mode = NetworkMode::Disabled;
    if (requested.mode == ceiling.mode && requested.mode != NetworkMode::Disabled) {
        mode = requested.mode;
    }
    return lower_network(NetworkLoweringInput{
        requested, ceiling, mode, isolation, restricted,
        [&](std::string_view path) -> std::expected<NetworkDecision, MacosNetworkError> {
            // The callback holds both policies by reference, so it must not be called after they
            // are gone.
            const NetworkDecision r = requested.decision_for_unix_socket(path).value();
            const NetworkDecision c = ceiling.decision_for_unix_socket(path).value();
            // Any disagreement becomes Deny, so neither side can widen what the other permits.
            return r == c ? r : NetworkDecision::Deny;
        }});
}

TEST(NetworkLowering, ModesFollowTheEffectiveModeAndRestrictions) {
    const NetworkPolicy open = enabled(UnixSocketMode::Enabled);
    const auto unrestricted = lower(open, open);
    ASSERT_TRUE(unrestricted.has_value());
    EXPECT_EQ(unrestricted->mode, MacosNetworkPlan::Mode::Unrestricted);
    EXPECT_TRUE(unrestricted->unix_sockets.allow_all);
    EXPECT_TRUE(unrestricted->unix_sockets.paths.empty());

    // The request allows all sockets and the ceiling allows none, so `allow_all` must come out
    // false.
    const NetworkPolicy closed = enabled(UnixSocketMode::Disabled);
    const auto proxied = lower(open, closed, true, true);
    ASSERT_TRUE(proxied.has_value());
    EXPECT_EQ(proxied->mode, MacosNetworkPlan::Mode::Proxied);
    EXPECT_FALSE(proxied->ingress_port.has_value());
    EXPECT_FALSE(proxied->unix_sockets.allow_all);

    // The Allow rule for /s stays in the policy, so the empty path list below shows that the
    // Disabled mode overrides socket rules.
    NetworkPolicy disabled =
        with_socket(enabled(UnixSocketMode::Restricted), "/s", RuleAccess::Allow);
    disabled.mode = NetworkMode::Disabled;
    const auto off = lower(disabled, disabled);
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(off->mode, MacosNetworkPlan::Mode::Disabled);
    EXPECT_TRUE(off->unix_sockets.paths.empty());

    // Both sides must be External. With only one, `lower` would pass Disabled and the refusal
    // would not be reached.
    NetworkPolicy external;
    external.mode = NetworkMode::External;
    const auto refused = lower(external, external);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "external network ownership is not a local macOS backend mode");
}

TEST(NetworkLowering, DenyUnderAllowAllIsNotRepresentable) {
    const NetworkPolicy open = enabled(UnixSocketMode::Enabled);
    // Allow-all plus a single Deny needs an exception to `allow_all`, which the plan refuses
    // instead of dropping the rule.
    const NetworkPolicy denying = with_socket(open, "/run/x.sock", RuleAccess::Deny);
    const auto refused = lower(denying, open, false, true);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), MacosNetworkError::Kind::UnixSocketPolicy);
    EXPECT_EQ(refused.error().message(),
              "macOS pathname Unix-socket policy is not representable: Enabled");
}

TEST(NetworkLowering, AllowedSocketsAreCanonicalUniqueAndSorted) {
    const halvern_sys::testing::TemporaryDirectory dir;
    const std::string target = dir.path() + "/target.sock";
    const std::string link = dir.path() + "/link.sock";
    // The temporary stream creates an empty file and closes it at once, giving the link an
    // existing target to resolve to.
    std::ofstream(target) << "";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    NetworkPolicy requested = enabled(UnixSocketMode::Restricted);
    // z.sock is never created and is added first, so the expected order below depends on sorting
    // and on keeping missing paths.
    requested = with_socket(requested, dir.path() + "/z.sock", RuleAccess::Allow);
    requested = with_socket(requested, link, RuleAccess::Allow);
    // The ceiling allows everything, so this path is left out because of the requested side alone.
    requested = with_socket(requested, dir.path() + "/denied.sock", RuleAccess::Deny);
    const NetworkPolicy ceiling = enabled(UnixSocketMode::Enabled);
    const auto plan = lower(requested, ceiling, false, true);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    EXPECT_EQ(plan->mode, MacosNetworkPlan::Mode::Proxied);
    EXPECT_FALSE(plan->unix_sockets.allow_all);
    // The link appears as its target. Equality also needs `dir.path()` itself to contain no
    // symlinks, since resolved paths are compared as text.
    EXPECT_EQ(plan->unix_sockets.paths, (Paths{target, dir.path() + "/z.sock"}));
}

}  // namespace
