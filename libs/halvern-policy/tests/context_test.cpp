/*
 * Checks how a path resolution context grows: its lists start empty, and each builder consumes the
 * context and returns either the extended one or an error.
 */
#include "halvern_policy/context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using halvern_policy::PathResolutionContext;
using halvern_policy::PolicyError;
using halvern_policy::validated_absolute;
using Kind = PolicyError::Kind;
using Paths = std::vector<std::string>;

TEST(PathResolutionContext, StartsEmpty) {
    const PathResolutionContext context;
    EXPECT_TRUE(context.roots().paths().empty());
    EXPECT_TRUE(context.workspace_roots().paths().empty());
    EXPECT_TRUE(context.minimal_paths().paths().empty());
    EXPECT_TRUE(context.executable_roots().paths().empty());
    EXPECT_FALSE(context.tmpdir || context.slash_tmp || context.current_directory);
}

// Spellings that differ only by extra slashes or "." names are one path, and the first one given
// is kept as written: "/w//" stays and the later "/w" is dropped. Each list is compared with
// itself alone, so "/a" can be both a root and a minimal path.
TEST(PathResolutionContext, SkipsDuplicateSpellingsPerList) {
    using Builder =
        std::expected<PathResolutionContext, PolicyError> (PathResolutionContext::*)(std::string)&&;
    const Builder root = &PathResolutionContext::with_root;
    const Builder minimal = &PathResolutionContext::with_minimal_path;
    const Builder workspace = &PathResolutionContext::with_workspace_root;
    const Builder executable = &PathResolutionContext::with_executable_root;
    const std::pair<Builder, std::string> steps[] = {
        {root, "/a"},    {root, "/a/"},       {root, "/a/./"},   {root, "/b"},
        {minimal, "/a"}, {workspace, "/w//"}, {workspace, "/w"}, {executable, "/x"},
    };
    std::expected<PathResolutionContext, PolicyError> context = PathResolutionContext();
    for (const auto& [builder, path] : steps) {
        ASSERT_TRUE(context.has_value()) << context.error().message();
        // The builders are rvalue-qualified, so the held context is moved out and replaced by the
        // result.
        context = (std::move(*context).*builder)(path);
    }
    ASSERT_TRUE(context.has_value()) << context.error().message();
    EXPECT_EQ(context->roots().paths(), (Paths{"/a", "/b"}));
    EXPECT_EQ(context->minimal_paths().paths(), (Paths{"/a"}));
    EXPECT_EQ(context->workspace_roots().paths(), (Paths{"/w//"}));
    EXPECT_EQ(context->executable_roots().paths(), (Paths{"/x"}));
    EXPECT_TRUE(context->roots().contains(halvern_path::NativePathKey("/b/")));
    EXPECT_FALSE(context->roots().contains(halvern_path::NativePathKey("/x")));
}

TEST(PathResolutionContext, RefusesInvalidPathsInOrder) {
    // Each of the first three inputs also breaks a later rule, which fixes the order: empty, NUL,
    // absolute, parent traversal. The length 44 is 39 bytes of message plus the 5 path bytes,
    // including the NUL.
    const struct {
        std::string path;
        Kind kind;
        std::string message;
    } cases[] = {
        {"", Kind::EmptyPath, "path cannot be empty"},
        {std::string("a\0/..", 5), Kind::PathContainsNul,
         std::string("path must not contain a NUL character: a\0/..", 44)},
        {"a/../b", Kind::ExpectedAbsolute, "path must be absolute: a/../b"},
        {"/a/../b", Kind::ParentTraversal,
         "workspace-relative path cannot contain parent traversal: /a/../b"},
    };
    for (const auto& c : cases) {
        auto context = PathResolutionContext().with_root(c.path);
        ASSERT_FALSE(context.has_value()) << c.path;
        EXPECT_EQ(context.error().kind(), c.kind);
        EXPECT_EQ(context.error().message(), c.message);
        EXPECT_EQ(validated_absolute(c.path).error(), context.error());
    }
    // Validation returns the text unchanged, double slash included, and "..b" is an ordinary name.
    EXPECT_EQ(validated_absolute("/a//b/"), "/a//b/");
    EXPECT_EQ(validated_absolute("/a/..b"), "/a/..b");
}

}  // namespace
