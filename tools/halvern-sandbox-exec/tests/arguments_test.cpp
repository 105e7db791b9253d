// Tests of reading the stand-in's argument vector.
#include "arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using halvern_sandbox_exec::ExecError;
using halvern_sandbox_exec::parse_arguments;
using Words = std::vector<std::string>;

TEST(Arguments, ReadsTheVectorTheBackendWrites) {
    const Words words{
        "-p", "(version 1)", "-DREAD_ROOT_0=/w", "-DVALUE=a=b", "-DEMPTY=", "--", "sh", "-c", "--"};
    const auto invocation = parse_arguments(words);
    ASSERT_TRUE(invocation) << invocation.error().message();
    EXPECT_EQ(invocation->profile, "(version 1)");
    EXPECT_EQ(invocation->definitions.size(), 3u);
    EXPECT_EQ(invocation->definitions.at("READ_ROOT_0"), "/w");
    // The name ends at the first "="; the value keeps every later one.
    EXPECT_EQ(invocation->definitions.at("VALUE"), "a=b");
    EXPECT_EQ(invocation->definitions.at("EMPTY"), "");
    EXPECT_EQ(invocation->command, (Words{"sh", "-c", "--"}));
}

TEST(Arguments, RefusesEveryOtherShape) {
    struct Case {
        const char* name;
        Words words;
        const char* reason;
    };
    const Case cases[] = {
        {"nothing", {}, "the profile must come first"},
        {"no profile text", {"-p"}, "the profile must come first"},
        {"definition first", {"-DA=1", "-p", "x", "--", "true"}, "the profile must come first"},
        {"bare -D", {"-p", "x", "-D", "--", "true"}, "is not -DNAME=VALUE"},
        {"-D with a separate word", {"-p", "x", "-D", "A=1", "--", "true"}, "is not -DNAME=VALUE"},
        {"no equals sign", {"-p", "x", "-DA", "--", "true"}, "is not -DNAME=VALUE"},
        {"empty name", {"-p", "x", "-D=1", "--", "true"}, "is not -DNAME=VALUE"},
        {"name twice", {"-p", "x", "-DA=1", "-DA=2", "--", "true"}, "is given twice"},
        {"unknown option", {"-p", "x", "-f", "file", "--", "true"}, "unexpected argument"},
        {"second profile", {"-p", "x", "-p", "y", "--", "true"}, "unexpected argument"},
        {"no separator", {"-p", "x", "-DA=1", "true"}, "unexpected argument"},
        {"separator missing at the end", {"-p", "x", "-DA=1"}, "\"--\" is missing"},
        {"no command", {"-p", "x", "--"}, "the command is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto invocation = parse_arguments(c.words);
        ASSERT_FALSE(invocation);
        EXPECT_EQ(invocation.error().kind(), ExecError::Kind::Arguments);
        EXPECT_NE(invocation.error().message().find(c.reason), std::string::npos)
            << invocation.error().message();
        EXPECT_TRUE(invocation.error().message().starts_with("malformed argument vector: "));
    }
}

}  // namespace
