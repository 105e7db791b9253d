/*
 * Pins the exact text of composition errors, along with the cause and debug form they expose. A
 * table pairs the result of each factory with its expected message, and one loop compares them.
 * Errors that wrap another error append its text after a colon, while those about a boundary start
 * with its name in lower case.
 */
#include "halvern_policy_compose/error.hpp"

#include <gtest/gtest.h>

namespace {

using halvern_command::environment::EnvironmentBase;
using halvern_command::error::CommandError;
using halvern_policy::PolicyError;
using halvern_policy_compose::CompositionBoundary;
using halvern_policy_compose::CompositionError;

TEST(CompositionError, MessagesAndCauses) {
    // One cause serves four rows, so those messages differ only in the prefix that the factory
    // adds before "path cannot be empty".
    const PolicyError empty = PolicyError::empty_path();
    const std::pair<CompositionError, const char*> cases[] = {
        {CompositionError::invalid_requested_policy(empty),
         "requested sandbox policy is invalid: path cannot be empty"},
        {CompositionError::invalid_ceiling(empty),
         "policy ceiling is invalid: path cannot be empty"},
        {CompositionError::invalid_path_context(empty),
         "effective path context is invalid: path cannot be empty"},
        {CompositionError::path_context_mismatch(),
         "effective path context belongs to a different composed sandbox"},
        {CompositionError::environment_application(
             CommandError::of(CommandError::Kind::EmptyEnvironmentName)),
         "environment transformation failed: environment variable name must not be empty"},
        {CompositionError::enforcement_ownership_conflict(CompositionBoundary::Network),
         "network enforcement ownership cannot be composed safely"},
        {CompositionError::external_owner_mismatch(CompositionBoundary::Filesystem),
         "filesystem external enforcement requires one shared owner proof"},
        {CompositionError::unexpected_external_owner(CompositionBoundary::Filesystem),
         "filesystem external owner proof is only valid for external enforcement"},
        {CompositionError::policy_evaluation(CompositionBoundary::Network, empty),
         "network policy evaluation failed: path cannot be empty"},
        {CompositionError::environment_base_too_permissive(EnvironmentBase::None,
                                                           EnvironmentBase::All),
         "environment input base All is broader than effective base None"},
    };
    // Each row is checked with EXPECT_EQ, which does not stop the loop, so one run reports every
    // message that differs.
    for (const auto& [error, message] : cases) {
        EXPECT_EQ(error.message(), message);
    }
    // The cause is a pointer that is null when the error wraps no PolicyError, so callers must
    // test it before use.
    EXPECT_NE(CompositionError::invalid_ceiling(empty).policy_cause(), nullptr);
    EXPECT_EQ(CompositionError::path_context_mismatch().policy_cause(), nullptr);
    // The debug form names the variant and its field, with the boundary as "Network" where the
    // message text has "network".
    EXPECT_EQ(
        CompositionError::external_owner_mismatch(CompositionBoundary::Network).debug_string(),
        "ExternalOwnerMismatch { boundary: Network }");
}

}  // namespace
