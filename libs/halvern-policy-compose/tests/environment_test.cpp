/*
 * Checks how a requested and a ceiling environment spec act together on an input. The pair is
 * built with the requested spec first and the ceiling second, and apply_to either refuses an input
 * whose base is too broad or returns the transformed variables. The ceiling's overrides act on
 * what the requested side has left, and variable names match without regard to case.
 */
#include "halvern_policy_compose/environment.hpp"

#include <gtest/gtest.h>

namespace {

using halvern_command::environment::EnvironmentBase;
using halvern_command::environment::EnvironmentInput;
using halvern_command::environment::EnvironmentOverride;
using halvern_command::environment::EnvironmentSpec;
using halvern_policy_compose::environment::EffectiveEnvironment;
using Variables = std::map<std::string, std::string>;

TEST(EffectiveEnvironment, TheNarrowerBaseBoundsTheInput) {
    const EffectiveEnvironment pair(EnvironmentSpec::inherit_core(),
                                    EnvironmentSpec::inherit_all());
    auto refused = pair.apply_to(EnvironmentInput{{{"A", "1"}}, EnvironmentBase::All});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "environment input base All is broader than effective base Core");
    // An equal base passes, so only a strictly broader one is refused, and the result keeps the
    // base of the input.
    auto accepted = pair.apply_to(EnvironmentInput{{{"A", "1"}}, EnvironmentBase::Core});
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->base, EnvironmentBase::Core);

    // Here the ceiling is the narrower side, which shows that the effective base is the lower of
    // the two whichever side supplies it.
    const EffectiveEnvironment none(EnvironmentSpec::inherit_all(), EnvironmentSpec::empty());
    EXPECT_EQ(none.apply_to(EnvironmentInput{{}, EnvironmentBase::Core}).error().message(),
              "environment input base Core is broader than effective base None");
}

TEST(EffectiveEnvironment, TheCeilingChangesOrRemovesButNeverAdds) {
    EnvironmentSpec requested = EnvironmentSpec::inherit_all();
    requested.add_override("GONE", EnvironmentOverride::remove());
    EnvironmentSpec ceiling = EnvironmentSpec::inherit_all();
    ceiling.add_override("ADDED", EnvironmentOverride::set("x"));
    ceiling.add_override("path", EnvironmentOverride::set("/ceiling"));
    // The requested side has already removed GONE, so this set finds nothing to change and cannot
    // bring it back.
    ceiling.add_override("GONE", EnvironmentOverride::set("back"));
    ceiling.add_override("HOME", EnvironmentOverride::remove());
    const EffectiveEnvironment pair(std::move(requested), std::move(ceiling));

    auto result = pair.apply_to(EnvironmentInput{
        {{"PATH", "/bin"}, {"HOME", "/h"}, {"GONE", "1"}, {"KEEP", "k"}}, EnvironmentBase::All});
    ASSERT_TRUE(result);
    // PATH comes back under the ceiling's spelling "path" with its value replaced, ADDED never
    // appears because the input lacked it, and HOME is removed.
    EXPECT_EQ(result->variables, (Variables{{"KEEP", "k"}, {"path", "/ceiling"}}));
}

TEST(EffectiveEnvironment, RequestedMatchesIgnoresSpelling) {
    EnvironmentSpec requested = EnvironmentSpec::inherit_core();
    requested.add_override("PATH", EnvironmentOverride::set("1"));
    const EffectiveEnvironment pair(requested, EnvironmentSpec::inherit_all());
    EnvironmentSpec spelled = EnvironmentSpec::inherit_core();
    spelled.add_override("path", EnvironmentOverride::set("1"));
    EXPECT_TRUE(pair.requested_matches(spelled));
    // The base alone is not enough for a match: the PATH override is absent here.
    EXPECT_FALSE(pair.requested_matches(EnvironmentSpec::inherit_core()));
}

}  // namespace
