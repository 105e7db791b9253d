/*
 * Checks the lexical path functions against tables of spellings: normalising, resolving against a
 * base, comparing, containment and the search for "..". The cases centre on what splitting into
 * components must ignore, namely "." and extra separators, and on what it must keep, namely "..",
 * the root and letter case. No file has to exist, since the paths are only text.
 */
#include "halvern_path/lexical.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace halvern_path;

// ".", "./" and the empty text all become the empty string, while "//" keeps its root. "a/.."
// comes back unchanged because ".." is not resolved.
TEST(LexicalPath, Normalises) {
    const struct {
        std::string input;
        std::string expected;
    } cases[] = {
        {"/a//b/", "/a/b"}, {"./a", "a"},     {".", ""},        {"./", ""},
        {"../a", "../a"},   {"/", "/"},       {"a/./b", "a/b"}, {"", ""},
        {"/./a", "/a"},     {"a/..", "a/.."}, {"//", "/"},      {".//a/.", "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_lexical_path(c.input), c.expected) << c.input;
    }
}

TEST(LexicalPath, ResolvesAgainstBase) {
    EXPECT_EQ(resolve_lexical_path("/w", "a/b"), "/w/a/b");
    EXPECT_EQ(resolve_lexical_path("/w/", "./a/"), "/w/a");
    EXPECT_EQ(resolve_lexical_path("/w", "/abs/./x"), "/abs/x");
    // "." is a valid declaration that names the base itself: "/w/." normalises to "/w".
    EXPECT_EQ(resolve_lexical_path("/w", "."), "/w");

    using Kind = PathResolutionError::Kind;
    // The NUL row gives its length, 5, because a string built from the bare literal would stop at
    // the NUL. It also holds a "..", so it fixes that the NUL is reported first.
    const struct {
        std::string path;
        Kind kind;
        std::string message;
    } failures[] = {
        {"", Kind::Empty, "path declaration is empty"},
        {std::string("a\0/..", 5), Kind::ContainsNul, "path declaration contains NUL"},
        {"a/../b", Kind::ParentTraversal, "path declaration contains parent traversal"},
        {"/..", Kind::ParentTraversal, "path declaration contains parent traversal"},
    };
    for (const auto& f : failures) {
        const auto result = resolve_lexical_path("/w", f.path);
        // ASSERT ends the test here on an unexpected success, because error() may be called only
        // when there is no value.
        ASSERT_FALSE(result.has_value()) << f.path;
        EXPECT_EQ(result.error().kind(), f.kind);
        EXPECT_EQ(result.error().message(), f.message);
    }
}

TEST(LexicalPath, ComparesByComponents) {
    EXPECT_TRUE(paths_equal("/a/b/", "/a//b"));
    EXPECT_TRUE(paths_equal("/a/./b", "/a/b"));
    EXPECT_TRUE(paths_equal("a", "./a"));
    EXPECT_TRUE(paths_equal("/tmp/x/", "/tmp/x"));
    EXPECT_FALSE(paths_equal("/A", "/a"));
    EXPECT_FALSE(paths_equal("/a", "a"));
    EXPECT_FALSE(paths_equal("/a", "/a/b"));
    // Removing ".." would need the component before it; the comparison leaves both in place, so
    // two components face one.
    EXPECT_FALSE(paths_equal("a/..", "a"));
}

TEST(LexicalPath, IsWithin) {
    // A path lies within itself, and "/ab" is not within "/a" although its text starts the same.
    // The empty base accepts relative paths only. A ".." on either side gives false, even under
    // "/".
    const struct {
        std::string path;
        std::string base;
        bool expected;
    } cases[] = {
        {"/a/b", "/a", true},    {"/a", "/a", true},       {"/a/", "/a/.", true},
        {"/ab", "/a", false},    {"/a", "/a/b", false},    {"a/b", "", true},
        {"a", ".", true},        {"", "", true},           {"/a", "", false},
        {"/a/../b", "/", false}, {"/a/b", "/a/..", false}, {"/x", "/", true},
        {"a/b", "a", true},      {"a", "/", false},        {"/a", "a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_within(c.path, c.base), c.expected) << c.path << " within " << c.base;
    }
}

TEST(LexicalPath, ContainsComponentPath) {
    // The needle must match a run of whole, adjacent components: "b/c" is found in "/w/a/b/c",
    // "a/c" is not, and ".git" does not match ".gitx". Needles without components, "" and ".", are
    // found nowhere.
    const struct {
        std::string path;
        std::string needle;
        bool expected;
    } cases[] = {
        {"/w/repo/.git/config", ".git", true},
        {"/w/.gitx", ".git", false},
        {".git", ".git", true},
        {"/w/a/b/c", "b/c", true},
        {"/w/a/b/c", "a/c", false},
        {"/w/a", "", false},
        {"/w/a", ".", false},
        {"a", "a/b", false},
        {"/w/a/b", "./b/", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(contains_component_path(c.path, c.needle), c.expected)
            << c.needle << " in " << c.path;
    }
}

TEST(LexicalPath, DetectsParentComponents) {
    EXPECT_TRUE(contains_parent_traversal("a/../b"));
    EXPECT_TRUE(contains_parent_traversal(".."));
    EXPECT_FALSE(contains_parent_traversal("a/..b"));
    EXPECT_FALSE(contains_parent_traversal("..."));
    // First, last and doubled separators around the parent, and none at all.
    for (const char* path : {"/..", "/a/..", "a//..//", "../", "/./../x"})
        EXPECT_TRUE(contains_parent_traversal(path)) << path;
    // Dots inside a longer name do not make a parent, whether they lead or trail.
    for (const char* path : {"", "/", "..a/b..", "/a/./b", ".../x"})
        EXPECT_FALSE(contains_parent_traversal(path)) << path;
    // Case folding leaves the text as it is, in line with the comparisons above, which treat "/A"
    // and "/a" as different.
    EXPECT_EQ(case_fold("MiXeD"), "MiXeD");
}

}  // namespace
