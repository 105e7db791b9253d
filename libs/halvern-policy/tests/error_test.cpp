/*
 * Pins down what callers can rely on in a policy error: its message, the numbers of its kinds, the
 * fields that the factories fill in and the debug form. The errors are made directly through the
 * factories, so no policy has to be built or evaluated to reach them.
 */
#include "halvern_policy/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using halvern_policy::AccessMode;
using halvern_policy::PolicyError;

TEST(PolicyError, MessagesAreTheFixedTexts) {
    // A path after a colon is written plain, with a byte that is not UTF-8 replaced by U+FFFD, the
    // three bytes ef bf bd. A quoted field is escaped instead: the same byte shows as \xFF, and
    // quotes and backslashes get a backslash in front. The reason behind a quoted field stays
    // unescaped. The length 43 is 39 bytes of text plus the 4 bytes of the path with its NUL.
    const struct {
        PolicyError error;
        std::string message;
    } cases[] = {
        {PolicyError::empty_path(), "path cannot be empty"},
        {PolicyError::expected_absolute("a/b"), "path must be absolute: a/b"},
        {PolicyError::expected_relative("/abs"), "path must be workspace-relative: /abs"},
        {PolicyError::path_contains_nul(std::string("/a\0b", 4)),
         std::string("path must not contain a NUL character: /a\0b", 43)},
        {PolicyError::parent_traversal("/a/../\xff"),
         "workspace-relative path cannot contain parent traversal: /a/../\xef\xbf\xbd"},
        {PolicyError::invalid_domain_pattern("*.[a"), "invalid domain pattern: *.[a"},
        {PolicyError::resolved_address_mismatch("192.0.2.1", "[2001:db8::1]:443"),
         "resolved address [2001:db8::1]:443 does not match IP literal 192.0.2.1"},
        {PolicyError::invalid_glob_pattern(
             "/a/b[/c",
             "invalid glob syntax: error parsing glob 'b[': unclosed character class; missing ']'"),
         "invalid glob pattern \"/a/b[/c\": invalid glob syntax: error parsing glob 'b[': "
         "unclosed character class; missing ']'"},
        {PolicyError::invalid_glob_pattern("a\"b\\c\xff", "pattern cannot be empty"),
         R"(invalid glob pattern "a\"b\\c\xFF": pattern cannot be empty)"},
        {PolicyError::unsupported_glob_access(AccessMode::Write),
         "filesystem glob rules support only deny access; requested Write"},
        {PolicyError::unsupported_glob_access(AccessMode::Read),
         "filesystem glob rules support only deny access; requested Read"},
        {PolicyError::invalid_protected_path("/abs", "path must be relative"),
         "invalid protected relative path \"/abs\": path must be relative"},
        {PolicyError::invalid_context("anything {}"), "anything {}"},
        {PolicyError::invalid_rule("filesystem rules require a restricted filesystem policy"),
         "filesystem rules require a restricted filesystem policy"},
        {PolicyError::invalid_local_ipc_endpoint(
             "\\\\?\\pipe\\x", "named pipe must use the local \\\\.\\pipe\\ namespace"),
         R"(invalid local-IPC endpoint "\\\\?\\pipe\\x": named pipe must use the local \\.\pipe\ namespace)"},
    };
    for (const auto& c : cases) {
        // The rows have no names, so the debug form tells which one failed.
        EXPECT_EQ(c.error.message(), c.message) << c.error.debug_string();
    }
}

TEST(PolicyError, KindsKeepTheirOrderAndFields) {
    using Kind = PolicyError::Kind;
    // A kind inserted or removed before the last one shifts at least the number 12 checked below.
    EXPECT_EQ(static_cast<int>(Kind::EmptyPath), 0);
    EXPECT_EQ(static_cast<int>(Kind::InvalidGlobPattern), 7);
    EXPECT_EQ(static_cast<int>(Kind::InvalidLocalIpcEndpoint), 12);

    const auto glob = PolicyError::invalid_glob_pattern("p", "r");
    EXPECT_EQ(glob.kind(), Kind::InvalidGlobPattern);
    EXPECT_EQ(glob.pattern(), "p");
    EXPECT_EQ(glob.reason(), "r");
    // This kind carries no path, and asking for one gives empty text instead of a failure.
    EXPECT_EQ(glob.path(), "");

    const auto mismatch = PolicyError::resolved_address_mismatch("h", "1.2.3.4:5");
    // The fields follow the order of the factory's arguments, although the message names the
    // address first.
    EXPECT_EQ(mismatch.literal(), "h");
    EXPECT_EQ(mismatch.address(), "1.2.3.4:5");
    EXPECT_EQ(PolicyError::invalid_protected_path("x", "why").path(), "x");
    EXPECT_EQ(PolicyError::invalid_local_ipc_endpoint("e", "why").endpoint(), "e");
    EXPECT_EQ(PolicyError::unsupported_glob_access(AccessMode::Deny).access(), AccessMode::Deny);
    // Both errors hold the same path, so they differ by their kind alone, and equality must take
    // it in.
    EXPECT_NE(PolicyError::expected_absolute("a"), PolicyError::expected_relative("a"));
}

TEST(PolicyError, DebugFormNamesVariantAndFields) {
    // An error without fields prints its bare name with no braces. Text fields are quoted, while
    // an access mode is printed as a plain word.
    EXPECT_EQ(PolicyError::empty_path().debug_string(), "EmptyPath");
    EXPECT_EQ(PolicyError::expected_absolute("a").debug_string(),
              R"(ExpectedAbsolute { path: "a" })");
    EXPECT_EQ(PolicyError::invalid_glob_pattern("p", "r").debug_string(),
              R"(InvalidGlobPattern { pattern: "p", reason: "r" })");
    EXPECT_EQ(PolicyError::unsupported_glob_access(AccessMode::Write).debug_string(),
              "UnsupportedGlobAccess { access: Write }");
    EXPECT_EQ(PolicyError::invalid_rule("m").debug_string(), R"(InvalidRule { message: "m" })");
}

}  // namespace
