/*
 * Pins the numbering of the error kinds and the exact text of each error. Kinds without data take
 * a fixed message through one factory, while the two that carry a path or a pair of bases have
 * factories of their own and put that data in the text.
 */
#include "halvern_command/error.hpp"

#include <gtest/gtest.h>

namespace {

using halvern_command::environment::model::EnvironmentBase;
using halvern_command::error::CommandError;
using Kind = CommandError::Kind;

TEST(CommandError, KindsKeepTheOrderTheirTextTableIsIndexedBy) {
    // A kind inserted or moved ahead of one of these shifts its number, and the text table would
    // then give the wrong message for it.
    EXPECT_EQ(static_cast<int>(Kind::EmptyProgram), 0);
    EXPECT_EQ(static_cast<int>(Kind::WorkingDirectoryParentTraversal), 5);
    // The numbers do not follow the order of the checks: "=" comes before NUL here, though name
    // validation looks for NUL first.
    EXPECT_EQ(static_cast<int>(Kind::EnvironmentNameContainsEquals), 7);
    EXPECT_EQ(static_cast<int>(Kind::EnvironmentNameContainsNul), 8);
    EXPECT_EQ(static_cast<int>(Kind::EnvironmentBaseTooPermissive), 13);
}

TEST(CommandError, FixedMessages) {
    // Leaves out the parent traversal and the base mismatch, whose messages depend on their data;
    // the tests below cover them.
    const std::pair<Kind, const char*> cases[] = {
        {Kind::EmptyProgram, "command program must not be empty"},
        {Kind::ProgramContainsNul, "command program must not contain a NUL character"},
        {Kind::ArgumentContainsNul, "command argument must not contain a NUL character"},
        {Kind::EmptyWorkingDirectory, "working directory must not be empty"},
        {Kind::WorkingDirectoryContainsNul, "working directory must not contain a NUL character"},
        {Kind::EmptyEnvironmentName, "environment variable name must not be empty"},
        {Kind::EnvironmentNameContainsEquals, "environment variable name must not contain '='"},
        {Kind::EnvironmentNameContainsNul,
         "environment variable name must not contain a NUL character"},
        {Kind::EnvironmentValueContainsNul,
         "environment variable value must not contain a NUL character"},
        {Kind::EmptyEnvironmentPattern, "environment variable pattern must not be empty"},
        {Kind::EnvironmentPatternContainsNul,
         "environment variable pattern must not contain a NUL character"},
        {Kind::EnvironmentPatternContainsEquals,
         "environment variable pattern must not contain '='"},
    };
    for (const auto& [kind, message] : cases) {
        EXPECT_EQ(CommandError::of(kind).message(), message);
    }
    EXPECT_EQ(CommandError::of(Kind::EmptyProgram).debug_string(), "EmptyProgram");
}

TEST(CommandError, TraversalShowsThePathAsText) {
    // The last byte is not valid UTF-8. The message shows it as U+FFFD, which loses its value,
    // while the debug text escapes it as \xFF so the original byte can still be read.
    const CommandError error = CommandError::working_directory_parent_traversal("a/../b\xff");
    EXPECT_EQ(error.message(), "working directory must not contain parent traversal: a/../b\uFFFD");
    EXPECT_EQ(error.debug_string(), "WorkingDirectoryParentTraversal { path: \"a/../b\\xFF\" }");
}

TEST(CommandError, BaseMessageNamesTheSuppliedBaseFirst) {
    // The factory takes the required base first and the supplied one second, and the debug text
    // keeps that order. The message turns it round, so swapped arguments would show up in both
    // texts.
    const CommandError error =
        CommandError::environment_base_too_permissive(EnvironmentBase::None, EnvironmentBase::Core);
    EXPECT_EQ(error.message(), "environment input base Core is broader than required base None");
    EXPECT_EQ(error.debug_string(),
              "EnvironmentBaseTooPermissive { required: None, supplied: Core }");
}

}  // namespace
