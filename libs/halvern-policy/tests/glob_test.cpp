#include "halvern_policy/glob.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using halvern_policy::glob::GlobError;
using halvern_policy::glob::GlobMatcher;
using halvern_policy::glob::GlobOptions;

struct MatchCase {
    std::string glob;
    std::string text;
    bool expected;
};

void expect_matches(const std::vector<MatchCase>& cases, GlobOptions options) {
    for (const auto& c : cases) {
        const auto matcher = GlobMatcher::compile(c.glob, options);
        ASSERT_TRUE(matcher.has_value()) << c.glob << ": " << matcher.error().message();
        EXPECT_EQ(matcher->matches(c.text), c.expected) << c.glob << " against " << c.text;
    }
}

TEST(Glob, PathMatching) {
    expect_matches(
        {
            {"abc", "abc", true},
            {"abc", "abcd", false},
            {"abc", "ABC", false},
            {"", "", true},
            {"", "a", false},
            {"*", "", true},
            {"*.log", "x.log", true},
            {"*.log", "x.log.1", false},
            {"a*b*c", "abc", true},
            {"a*b*c", "axxbyyc", true},
            {"a*b*c", "acb", false},
            {"x**y", "xy", true},
            {"x**y", "xabcy", true},
            {"**", "anything", true},
            // "?" and a class each take one byte, so a two-byte character needs two.
            {"?", "a", true},
            {"?", "\xc3\xa9", false},
            {"??", "\xc3\xa9", true},
            {"?", "", false},
            {"[abc]", "b", true},
            {"[abc]", "d", false},
            {"[!abc]", "d", true},
            {"[^abc]", "a", false},
            {"[]]", "]", true},
            {"[!]]", "]", false},
            {"[!]]", "x", true},
            {"[-a]", "-", true},
            {"[a-]", "-", true},
            {"[a-]", "b", false},
            {"[a-c-e]", "d", true},
            {"[a-c-e]", "f", false},
            {"[a-c-e]", "-", false},
            {"[{},]", "{", true},
            {"[{},]", ",", true},
            {"[*]", "*", true},
            {"[*]", "x", false},
            // Alternation; an empty alternative is dropped and "," outside a group is literal.
            {"{a,b}c", "bc", true},
            {"{a,b}c", "cc", false},
            {"a{,b}", "ab", true},
            {"a{,b}", "a", false},
            {"a{}b", "ab", true},
            {"{*.txt,*.md}", "x.md", true},
            {"{?,ab}", "ab", true},
            {"a,b", "a,b", true},
            // Backslash is an ordinary character for paths.
            {"a\\b", "a\\b", true},
            {"a\\*", "a\\xyz", true},
            {"a\\*", "a*", false},
            {"\xff*", "\xff\xfe", true},
        },
        GlobOptions::paths());
}

TEST(Glob, DomainOptions) {
    expect_matches(
        {
            {"*.example.com", "API.Example.COM", true},
            {"[a-c]x", "Bx", true},
            {"[!a]x", "Ax", false},
            {"a\\*", "a*", true},
            {"a\\*", "ab", false},
            {"\\[x]", "[x]", true},
            {"[\\]]", "]", true},
            {"b\xc3\xbc"
             "cher.de",
             "B\xc3\xbc"
             "CHER.de",
             true},
        },
        GlobOptions::domains());
}

TEST(Glob, ParserErrorsFirstInReadingOrder) {
    using Kind = GlobError::Kind;
    const struct {
        std::string glob;
        GlobOptions options;
        Kind kind;
        std::string message;
    } cases[] = {
        {"[c-a]", GlobOptions::paths(), Kind::InvalidRange,
         "error parsing glob '[c-a]': invalid range; 'c' > 'a'"},
        {"[\xc3\xa9-a]", GlobOptions::paths(), Kind::InvalidRange,
         "error parsing glob '[\xc3\xa9-a]': invalid range; '\xc3\xa9' > 'a'"},
        {"b[", GlobOptions::paths(), Kind::UnclosedClass,
         "error parsing glob 'b[': unclosed character class; missing ']'"},
        {"[]", GlobOptions::paths(), Kind::UnclosedClass,
         "error parsing glob '[]': unclosed character class; missing ']'"},
        {"{a,{b}}", GlobOptions::paths(), Kind::NestedAlternates,
         "error parsing glob '{a,{b}}': nested alternate groups are not allowed"},
        {"a}", GlobOptions::paths(), Kind::UnopenedAlternates,
         "error parsing glob 'a}': unopened alternate group; missing '{' (maybe escape '}' with "
         "'[}]'?)"},
        {"{a,b", GlobOptions::paths(), Kind::UnclosedAlternates,
         "error parsing glob '{a,b': unclosed alternate group; missing '}' (maybe escape '{' with "
         "'[{]'?)"},
        {"{a,[b", GlobOptions::paths(), Kind::UnclosedClass,
         "error parsing glob '{a,[b': unclosed character class; missing ']'"},
        {"}[c-a]", GlobOptions::paths(), Kind::UnopenedAlternates, ""},
        {"[c-a]}", GlobOptions::paths(), Kind::InvalidRange, ""},
        {"a\\", GlobOptions::domains(), Kind::DanglingEscape,
         "error parsing glob 'a\\': dangling '\\'"},
        {"[a\\", GlobOptions::domains(), Kind::DanglingEscape, ""},
    };
    for (const auto& c : cases) {
        const auto matcher = GlobMatcher::compile(c.glob, c.options);
        ASSERT_FALSE(matcher.has_value()) << c.glob;
        EXPECT_EQ(matcher.error().kind(), c.kind) << c.glob;
        if (!c.message.empty()) {
            EXPECT_EQ(matcher.error().message(), c.message);
        }
    }
    EXPECT_TRUE(GlobMatcher::compile("a\\", GlobOptions::paths()).has_value());
}

TEST(Glob, PathologicalPatternStaysPolynomial) {
    // A backtracking matcher takes exponential time here; the simulation is linear in the text.
    const auto matcher = GlobMatcher::compile("*a*a*a*a*a*a*a*a*a*a*a*a*b", GlobOptions::paths());
    ASSERT_TRUE(matcher.has_value());
    const std::string text(100000, 'a');
    EXPECT_FALSE(matcher->matches(text));
    EXPECT_TRUE(matcher->matches(text + "b"));

    const auto groups =
        GlobMatcher::compile("{*a,*a*}{*a,*a*}{*a,*a*}{*a,*a*}c", GlobOptions::paths());
    ASSERT_TRUE(groups.has_value());
    EXPECT_FALSE(groups->matches(text));
}

TEST(Glob, SharedMatcherIsReadConcurrently) {
    const auto matcher = GlobMatcher::compile("*.{pem,key}", GlobOptions::paths());
    ASSERT_TRUE(matcher.has_value());
    const GlobMatcher copy = *matcher;
    std::vector<std::thread> threads;
    std::vector<int> hits(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1000; ++i) {
                hits[t] += matcher->matches("server.pem") && !copy.matches("server.txt");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(hits, std::vector<int>(4, 1000));
    EXPECT_EQ(copy.glob(), "*.{pem,key}");
}

}  // namespace
