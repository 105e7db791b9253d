/*
 * Pins the numbering and texts of the backend capabilities and the behaviour of the set that holds
 * them. The numbers matter because the set lists its members, and reports the first missing one,
 * in that order.
 */
#include "halvern_backend_api/capability.hpp"

#include <gtest/gtest.h>

namespace {

using halvern_backend_api::model::all_backend_capabilities;
using halvern_backend_api::model::BackendCapabilities;
using halvern_backend_api::model::BackendCapability;
using halvern_backend_api::model::debug_name;
using halvern_backend_api::model::to_text;

TEST(BackendCapability, NumbersAndTexts) {
    // The count of 39 and the last value of 38 below fit numbering from zero, so adding or moving
    // an enumerator makes these checks fail.
    ASSERT_EQ(all_backend_capabilities().size(), 39U);
    EXPECT_EQ(static_cast<int>(BackendCapability::FilesystemExecutableMapping), 12);
    EXPECT_EQ(static_cast<int>(BackendCapability::NetworkDisabled), 24);
    EXPECT_EQ(static_cast<int>(BackendCapability::EnvironmentOverrides), 38);
    EXPECT_EQ(to_text(BackendCapability::CommandExecution), "command execution");
    EXPECT_EQ(to_text(BackendCapability::FilesystemMissingPathBehavior),
              "filesystem missing-path behavior (error or skip)");
    EXPECT_EQ(to_text(BackendCapability::NetworkWindowsNamedPipeRules),
              "Windows named-pipe local-IPC rules");
    EXPECT_EQ(to_text(BackendCapability::EnvironmentOverrides),
              "environment set and remove overrides");
    // debug_name gives the enumerator's spelling, whereas to_text gives the phrase used in error
    // messages.
    EXPECT_EQ(debug_name(BackendCapability::FilesystemConventionalTemporaryScopes),
              "FilesystemConventionalTemporaryScopes");
}

TEST(BackendCapabilities, OrderedSet) {
    // Built in descending order, then given a duplicate, to show that members() sorts by number
    // and keeps StdioPipe once.
    BackendCapabilities set{BackendCapability::EnvironmentOverrides, BackendCapability::StdioPipe};
    set.insert(BackendCapability::StdioPipe);
    EXPECT_EQ(set.members(),
              (std::vector<BackendCapability>{BackendCapability::StdioPipe,
                                              BackendCapability::EnvironmentOverrides}));
    EXPECT_TRUE(set.supports(BackendCapability::StdioPipe));
    EXPECT_FALSE(set.supports(BackendCapability::StdioNull));
    EXPECT_EQ(set, (BackendCapabilities{BackendCapability::EnvironmentOverrides,
                                        BackendCapability::StdioPipe}));

    const BackendCapabilities required{BackendCapability::EnvironmentOverrides,
                                       BackendCapability::NetworkDisabled,
                                       BackendCapability::StdioPipe};
    // Called on the requirements with the offered set as argument. Swapping the two asks the
    // opposite question, which yields nullopt here because set is a subset of required.
    EXPECT_EQ(required.first_missing_from(set), BackendCapability::NetworkDisabled);
    EXPECT_EQ(set.first_missing_from(required), std::nullopt);
}

}  // namespace
