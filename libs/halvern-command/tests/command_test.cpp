/*
 * Checks how a command and the request around it are built: which programs, arguments and
 * directories are accepted, which error a refused one gives, and what a fresh request holds. The
 * steps consume the value they extend, so the tests build a new spec for each case or move the
 * earlier result on.
 */
#include "halvern_command/command.hpp"

#include <gtest/gtest.h>

#include "halvern_command/request.hpp"

namespace {

using halvern_command::command::CommandSpec;
using halvern_command::environment::EnvironmentBase;
using halvern_command::environment::EnvironmentSpec;
using halvern_command::error::CommandError;
using halvern_command::request::CommandRequest;
using halvern_command::request::StdioMode;
using halvern_command::request::TimeoutPolicy;
using namespace std::string_literals;

// Only for programs that must be accepted: value() throws when creation was refused.
CommandSpec spec(const char* program) {
    return CommandSpec::create(program).value();
}

TEST(CommandSpec, ProgramChecks) {
    EXPECT_EQ(CommandSpec::create("").error().message(), "command program must not be empty");
    // The s suffix keeps the NUL. A plain literal would end at it and arrive as an empty program,
    // which gives a different error.
    EXPECT_EQ(CommandSpec::create("\0"s).error().message(),
              "command program must not contain a NUL character");
    EXPECT_EQ(CommandSpec::create("a\0b"s).error().kind(), CommandError::Kind::ProgramContainsNul);
    EXPECT_EQ(spec("ls").program(), "ls");
    EXPECT_EQ(spec("./x").program(), "./x");
    EXPECT_EQ(spec("\xff").program(), "\xff");  // any bytes but NUL
}

TEST(CommandSpec, ArgumentsAreAppendedAllOrNothing) {
    // An empty argument is valid, unlike an empty program, and keeps its place in the list.
    auto with_empty = CommandSpec::with_args(spec("ls"), {"-l", ""});
    ASSERT_TRUE(with_empty);
    EXPECT_EQ(with_empty->args(), (std::vector<std::string>{"-l", ""}));

    auto appended = CommandSpec::with_args(std::move(*with_empty), {"x"});
    ASSERT_TRUE(appended);
    EXPECT_EQ(appended->args(), (std::vector<std::string>{"-l", "", "x"}));

    // The fault is in the second of three arguments, yet the result holds only the error: "a" is
    // not returned in a partly extended spec.
    auto refused = CommandSpec::with_args(spec("ls"), {"a", "b\0"s, "c"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "command argument must not contain a NUL character");
}

TEST(CommandRequest, Defaults) {
    const CommandRequest request(spec("ls"));
    EXPECT_EQ(request.command.program(), "ls");
    EXPECT_FALSE(request.working_directory.has_value());
    EXPECT_EQ(request.timeout, TimeoutPolicy::backend_default());
    EXPECT_EQ(request.environment.base, EnvironmentBase::Core);
    EXPECT_TRUE(request.environment.overrides.empty());
    EXPECT_TRUE(request.environment.filters.empty());
    EXPECT_EQ(request.stdin, StdioMode::Null);
    EXPECT_EQ(request.stdout, StdioMode::Pipe);
    EXPECT_EQ(request.stderr, StdioMode::Pipe);
}

TEST(CommandRequest, WorkingDirectoryChecks) {
    struct Case {
        std::string path;
        std::string expected;  // the stored directory, or the error message
        bool accepted;
    };
    // Only a whole ".." component counts as traversal, so "a/..b" passes and "/a/.." does not.
    // Accepted paths are stored as written: "/abs//x/" keeps its double and trailing slashes. The
    // path with both a NUL and ".." pins the order of the checks.
    const Case cases[] = {
        {"work/dir", "work/dir", true},
        {".", ".", true},
        {"a/..b", "a/..b", true},
        {"/abs//x/", "/abs//x/", true},
        {"", "working directory must not be empty", false},
        {"a\0/.."s, "working directory must not contain a NUL character", false},
        {"a/../b", "working directory must not contain parent traversal: a/../b", false},
        {"..", "working directory must not contain parent traversal: ..", false},
        {"/a/..", "working directory must not contain parent traversal: /a/..", false},
    };
    for (const Case& c : cases) {
        auto result = CommandRequest::with_working_directory(CommandRequest(spec("ls")), c.path);
        // Must stop the test on a mismatch, since the branches below read the value or the error
        // that this line has confirmed.
        ASSERT_EQ(result.has_value(), c.accepted) << c.path;
        if (c.accepted) {
            EXPECT_EQ(result->working_directory, c.expected);
        } else {
            EXPECT_EQ(result.error().message(), c.expected);
        }
    }
    // A second directory replaces the first and is not joined to it: "a" then "b" gives "b", not
    // "a/b".
    auto replaced = CommandRequest::with_working_directory(
        CommandRequest::with_working_directory(CommandRequest(spec("ls")), "a").value(), "b");
    EXPECT_EQ(replaced->working_directory, "b");
}

TEST(CommandRequest, WithEnvironmentReplacesTheWholeEnvironment) {
    // A new request has base Core, so finding None shows that the given environment took its
    // place.
    const CommandRequest request =
        CommandRequest::with_environment(CommandRequest(spec("ls")), EnvironmentSpec::empty());
    EXPECT_EQ(request.environment.base, EnvironmentBase::None);
}

TEST(TimeoutPolicy, FormsStayDistinct) {
    using halvern_text::Duration;
    // A zero limit is still a limit: it must not compare equal to having no timeout or to leaving
    // the choice to the backend.
    EXPECT_NE(TimeoutPolicy::limit(Duration()), TimeoutPolicy::disabled());
    EXPECT_NE(TimeoutPolicy::limit(Duration()), TimeoutPolicy::backend_default());
    EXPECT_EQ(TimeoutPolicy::limit(Duration::from_millis(1500)).duration(),
              Duration::from_millis(1500));
}

}  // namespace
