/*
 * Checks how path selectors and glob patterns are built from text, compared, and applied to a
 * context that holds workspace roots and other base directories. A selector resolves to a list of
 * paths, while a pattern is split into components and matched against a path, from the filesystem
 * root or from below a workspace root. Selectors and pattern keys compare by components and not by
 * text, so equal values must hash alike. Invalid text comes back as a PolicyError, whose kind and
 * wording the tables pin.
 */
#include "halvern_policy/path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using halvern_policy::PathResolutionContext;
using halvern_policy::PolicyError;
using namespace halvern_policy::path;
using Kind = PolicyError::Kind;
using Paths = std::vector<std::string>;

// Adds the roots in order, which is also the order of resolved paths. A refused root would break
// the dereference, so pass valid ones.
PathResolutionContext workspace_context(const Paths& roots) {
    PathResolutionContext context;
    for (const std::string& root : roots) {
        context = *std::move(context).with_workspace_root(root);
    }
    return context;
}

TEST(PathSelector, WorkspaceNormalisesOrRefuses) {
    // Empty and "." components and the trailing slash are dropped. If nothing is left, as with
    // "./", the path becomes "." and equals the workspace root selector.
    EXPECT_EQ(PathSelector::workspace("a//b/./c/")->path(), "a/b/c");
    EXPECT_EQ(PathSelector::workspace("./")->path(), ".");
    EXPECT_EQ(*PathSelector::workspace("./"), PathSelector::workspace_root());

    // The explicit lengths keep the NUL in both strings: 2 for the path, and 41 for the message,
    // which is 40 characters of text plus the NUL.
    const struct {
        std::string path;
        Kind kind;
        std::string message;
    } failures[] = {
        {"", Kind::EmptyPath, "path cannot be empty"},
        {std::string("a\0", 2), Kind::PathContainsNul,
         std::string("path must not contain a NUL character: a\0", 41)},
        {"/abs", Kind::ExpectedRelative, "path must be workspace-relative: /abs"},
        {"a/../b", Kind::ParentTraversal,
         "workspace-relative path cannot contain parent traversal: a/../b"},
    };
    for (const auto& f : failures) {
        const auto selector = PathSelector::workspace(f.path);
        // Stops here on success, because error() below needs a failure.
        ASSERT_FALSE(selector.has_value()) << f.path;
        EXPECT_EQ(selector.error().kind(), f.kind);
        EXPECT_EQ(selector.error().message(), f.message);
    }
}

// A trailing slash does not matter, but letter case does, and so does the kind of selector: "a" as
// absolute is not "a" in a workspace.
TEST(PathSelector, EqualityAndHashFollowComponents) {
    EXPECT_EQ(PathSelector::absolute("a/b/"), PathSelector::absolute("a/b"));
    EXPECT_EQ(hash_value(PathSelector::absolute("a/b/")),
              hash_value(PathSelector::absolute("a/b")));
    EXPECT_NE(PathSelector::absolute("a"), *PathSelector::workspace("a"));
    EXPECT_NE(PathSelector::absolute("/A"), PathSelector::absolute("/a"));
    EXPECT_EQ(PathSelector::root(), PathSelector::root());
    EXPECT_NE(PathSelector::tmpdir(), PathSelector::slash_tmp());
}

TEST(PathSelector, ResolvesAgainstContext) {
    // The second root ends in a slash, to show that joining does not double it.
    auto context = workspace_context({"/w1", "/w2/"});
    context = *std::move(context).with_root("/");
    context = *std::move(context).with_minimal_path("/usr");
    context = *std::move(context).with_executable_root("/opt");
    context.tmpdir = "/var/tmp";

    // One path per workspace root. The root selector's own path is ".", which is joined like any
    // other and stays visible in the result.
    EXPECT_EQ(PathSelector::workspace_root().resolve(context), (Paths{"/w1/.", "/w2/."}));
    EXPECT_EQ(PathSelector::workspace("src")->resolve(context), (Paths{"/w1/src", "/w2/src"}));
    // An absolute selector returns its text as written, double slash included, and needs nothing
    // from the context.
    EXPECT_EQ(PathSelector::absolute("/x//y").resolve(context), (Paths{"/x//y"}));
    EXPECT_EQ(PathSelector::root().resolve(context), (Paths{"/"}));
    EXPECT_EQ(PathSelector::minimal().resolve(context), (Paths{"/usr"}));
    EXPECT_EQ(PathSelector::tmpdir().resolve(context), (Paths{"/var/tmp"}));
    // The context never received a /tmp entry, and setting tmpdir does not supply one.
    EXPECT_EQ(PathSelector::slash_tmp().resolve(context), Paths{});

    // A missing base gives an empty list and not an error, so callers have to handle a selector
    // that resolves to nothing.
    const PathResolutionContext empty;
    for (const auto& selector : {PathSelector::tmpdir(), PathSelector::slash_tmp(),
                                 PathSelector::root(), PathSelector::workspace_root()}) {
        EXPECT_TRUE(selector.resolve(empty).empty());
    }
}

TEST(PathPattern, RefusesInvalidTexts) {
    // The second row ends in a UTF-8 em space, so Unicode blanks count as empty too. Glob errors
    // quote only the component that failed, 'b[' out of "/a/b[/c", because the components are
    // parsed separately.
    const struct {
        std::string text;
        bool absolute;
        std::string reason;
    } cases[] = {
        {"", true, "pattern cannot be empty"},
        {" \t\xe2\x80\x83", true, "pattern cannot be empty"},
        {std::string("/a\0", 3), true, "pattern cannot contain a NUL character"},
        {"x/*", true, "absolute glob must use a native absolute path"},
        {"/x", false, "workspace glob must be relative"},
        {"/a/../b", true, "parent traversal is not allowed"},
        {"/", true, "pattern must contain at least one component"},
        {"./", false, "pattern must contain at least one component"},
        {"/a/b[/c", true,
         "invalid glob syntax: error parsing glob 'b[': unclosed character class; missing ']'"},
        {"a/{x,{y}}", false,
         "invalid glob syntax: error parsing glob '{x,{y}}': nested alternate groups are not "
         "allowed"},
    };
    for (const auto& c : cases) {
        const auto pattern = PathPattern::create(c.text, c.absolute);
        ASSERT_FALSE(pattern.has_value()) << c.text;
        EXPECT_EQ(pattern.error().kind(), Kind::InvalidGlobPattern);
        // The error keeps the whole source text, even where its reason quotes a single component.
        EXPECT_EQ(pattern.error().pattern(), c.text);
        EXPECT_EQ(pattern.error().reason(), c.reason);
    }
    EXPECT_EQ(PathPattern::create("/a/b[/c", true).error().message(),
              "invalid glob pattern \"/a/b[/c\": invalid glob syntax: error parsing glob 'b[': "
              "unclosed character class; missing ']'");
}

// The source text stays byte for byte, while the components drop "//" and "." and show the invalid
// UTF-8 byte as the replacement character.
TEST(PathPattern, KeepsSourceAndComponents) {
    const auto pattern = PathPattern::create("/a//./b/*.\xff", true);
    ASSERT_TRUE(pattern.has_value());
    EXPECT_EQ(pattern->text(), "/a//./b/*.\xff");
    EXPECT_EQ(pattern->component_texts(), (Paths{"a", "b", "*.\xef\xbf\xbd"}));
    EXPECT_TRUE(pattern->is_absolute());
    EXPECT_FALSE(pattern->prefix().has_value());
}

TEST(PathPattern, MatchesAbsolutePaths) {
    const PathResolutionContext context;
    const struct {
        std::string pattern;
        std::string path;
        bool expected;
    } cases[] = {
        {"/a/**/b", "/a/b", true},      {"/a/**/b", "/a/x/b", true},
        {"/a/**/b", "/a/x/y/b", true},  {"/a/**/b", "/a/b/c", false},
        {"/a/**", "/a", true},          {"/a/**", "/a/x/y", true},
        {"/a/*.log", "/a/x.log", true}, {"/a/*.log", "/a/d/x.log", false},
        {"/**/x", "/x", true},          {"/**/**/x", "/p/q/x", true},
        {"/a/x**y", "/a/x/y", false},   {"/a/x**y", "/a/xzy", true},
        {"/a/\\*", "/a/\\*", true},     {"/a/b", "a/b", false},
        {"/a/b", "/a//b/", true},       {"/w/secret?", "/w/secret\xc3\xa4", false},
    };
    for (const auto& c : cases) {
        const auto pattern = PathPattern::create(c.pattern, true);
        ASSERT_TRUE(pattern.has_value()) << c.pattern;
        EXPECT_EQ(pattern->matches(c.path, context), c.expected) << c.pattern << " ~ " << c.path;
    }
}

// A relative pattern is anchored directly below a root, so /w1/x/logs/x.txt does not match, and
// without any root nothing does.
TEST(PathPattern, MatchesBelowEachWorkspaceRoot) {
    const auto pattern = PathPattern::create("logs/*.txt", false);
    ASSERT_TRUE(pattern.has_value());
    const auto two_roots = workspace_context({"/w1", "/w2"});
    EXPECT_TRUE(pattern->matches("/w2/logs/x.txt", two_roots));
    EXPECT_TRUE(pattern->matches("/w1/logs/x.txt", two_roots));
    EXPECT_FALSE(pattern->matches("/w3/logs/x.txt", two_roots));
    EXPECT_FALSE(pattern->matches("/w1/x/logs/x.txt", two_roots));
    EXPECT_FALSE(pattern->matches("/w2/logs/x.txt", PathResolutionContext()));

    // A root that is a prefix of another must not stop the search.
    const auto nested = workspace_context({"/w", "/w/sub"});
    const auto deep = PathPattern::create("x", false);
    // Below /w the rest is sub/x, which fails; below /w/sub it is x, which matches.
    EXPECT_TRUE(deep->matches("/w/sub/x", nested));
    EXPECT_TRUE(PathPattern::create("**/*.pem", false)->matches("/w/k.pem", nested));
}

TEST(PathPattern, SpecificityAndSemanticKey) {
    // Counts the components without glob syntax: a and b.txt make 2, and in the third pattern only
    // e counts.
    EXPECT_EQ(PathPattern::create("/a/*/b.txt", true)->specificity(), 2u);
    EXPECT_EQ(PathPattern::create("/**/x", true)->specificity(), 1u);
    EXPECT_EQ(PathPattern::create("/[ab]/{c,d}/e", true)->specificity(), 1u);

    // The key ignores repeated slashes but keeps letter case and whether the pattern is absolute.
    const auto a = PathPattern::create("/a//b/*", true)->semantic_key();
    const auto b = PathPattern::create("/a/b/*", true)->semantic_key();
    EXPECT_EQ(a, b);
    EXPECT_EQ(hash_value(a), hash_value(b));
    EXPECT_NE(PathPattern::create("a/b/*", false)->semantic_key(), b);
    EXPECT_NE(PathPattern::create("/A/b/*", true)->semantic_key(), b);
}

// Neither a leading slash nor ".." leaves a trace in the result, so code that must tell them apart
// has to look at the text itself.
TEST(PathComponents, DropsRootDotsAndParents) {
    EXPECT_EQ(path_components("/a/./b//"), (PathComponents{std::nullopt, {"a", "b"}}));
    EXPECT_EQ(path_components("../a"), (PathComponents{std::nullopt, {"a"}}));
    EXPECT_EQ(path_components(""), (PathComponents{}));
}

}  // namespace
