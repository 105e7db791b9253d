/*
 * Checks how a policy made of a filesystem part and a network part is validated and normalised as
 * a whole. The two helpers build parts that break the rule against local settings, and the first
 * test pairs them with valid parts to see which error validate() and normalized() report. The
 * second test gives each part two rules for one target and expects normalized() to leave a single
 * rule in a new value.
 */
#include "halvern_policy/sandbox_policy.hpp"

#include <gtest/gtest.h>

namespace {

using halvern_policy::AccessMode;
using halvern_policy::PolicyError;
using halvern_policy::SandboxPolicy;
using namespace halvern_policy::filesystem;
using namespace halvern_policy::network;

// Compared for equality through PolicyError, so any change of wording in the library must be
// repeated here.
constexpr std::string_view filesystem_message =
    "unrestricted and external filesystem policies cannot contain local settings";
constexpr std::string_view network_message =
    "external network policies cannot contain local settings";

// Sets the public fields directly, so the forbidden pairing of mode and rule is in place before
// validate() sees it.
FilesystemPolicy unrestricted_with_rule() {
    FilesystemPolicy policy;
    policy.mode = FilesystemMode::Unrestricted;
    policy.rules.push_back(
        *FilesystemRule::from_target(PathSelector::absolute("/a"), AccessMode::Read));
    return policy;
}

NetworkPolicy external_with_domain_rule() {
    NetworkPolicy policy;
    policy.mode = NetworkMode::Enabled;
    // The domain is added while the mode is Enabled and the mode is switched afterwards, which
    // leaves an External policy that still holds a rule.
    policy = *std::move(policy).with_domain("a.b", RuleAccess::Allow);
    policy.mode = NetworkMode::External;
    return policy;
}

TEST(SandboxPolicy, TheFilesystemErrorWins) {
    struct Case {
        SandboxPolicy policy;
        std::string_view message;  // empty: accepted
    };
    // Only the first row breaks both parts, so it alone fixes the order of the checks; the next
    // two show that each part is also refused by itself.
    const Case cases[] = {
        {{unrestricted_with_rule(), external_with_domain_rule()}, filesystem_message},
        {{FilesystemPolicy::restricted(), external_with_domain_rule()}, network_message},
        {{unrestricted_with_rule(), NetworkPolicy()}, filesystem_message},
        {{FilesystemPolicy::restricted(), NetworkPolicy()}, ""},
    };
    for (const auto& [policy, message] : cases) {
        const auto validated = policy.validate();
        const auto normalized = policy.normalized();
        if (message.empty()) {
            EXPECT_TRUE(validated);
            EXPECT_TRUE(normalized);
            continue;
        }
        // error() may only be read when there is no value, so a wrongly accepted policy has to end
        // the test here.
        ASSERT_FALSE(validated);
        EXPECT_EQ(validated.error(), PolicyError::invalid_rule(std::string(message)));
        ASSERT_FALSE(normalized);
        EXPECT_EQ(normalized.error(), validated.error());
    }
}

TEST(SandboxPolicy, NormalisesBothParts) {
    SandboxPolicy policy{FilesystemPolicy::restricted(), NetworkPolicy()};
    // "/a" and "/a/" are two spellings of one path: both rules are stored, and normalising must
    // fold them into one. In the path pair and the domain pair alike, the rule expected to survive
    // is the one added last.
    policy.filesystem = *std::move(policy.filesystem)
                             .with_rule(*FilesystemRule::from_target(PathSelector::absolute("/a"),
                                                                     AccessMode::Write));
    policy.filesystem = *std::move(policy.filesystem)
                             .with_rule(*FilesystemRule::from_target(PathSelector::absolute("/a/"),
                                                                     AccessMode::Read));
    policy.network = *std::move(policy.network).with_domain("a.b", RuleAccess::Allow);
    policy.network = *std::move(policy.network).with_domain("a.b", RuleAccess::Deny);

    const auto normalized = policy.normalized();
    ASSERT_TRUE(normalized);
    ASSERT_EQ(normalized->filesystem.rules.size(), 1u);
    EXPECT_EQ(normalized->filesystem.rules.front().access, AccessMode::Read);
    ASSERT_EQ(normalized->network.domain_rules().size(), 1u);
    EXPECT_EQ(normalized->network.domain_rules().front().access, RuleAccess::Deny);
    // The original is a separate value and stays as it was.
    EXPECT_EQ(policy.filesystem.rules.size(), 2u);
    EXPECT_EQ(policy.network.domain_rules().size(), 2u);
}

}  // namespace
