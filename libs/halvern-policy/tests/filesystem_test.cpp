/*
 * Checks filesystem policies from single rules up: how the rules that cover a path combine into
 * one decision, what the builders and validate refuse, and how normalized merges rules that share
 * a target. The helpers for rules and subpaths go through the real builders, while of_mode and
 * some tables fill the structs directly to reach states that the builders would refuse. Decisions
 * also need a resolution context, since a selector such as the workspace root has no path of its
 * own.
 */
#include "halvern_policy/filesystem.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using halvern_policy::AccessMode;
using halvern_policy::PathResolutionContext;
using halvern_policy::PolicyError;
using namespace halvern_policy::filesystem;
using Kind = PolicyError::Kind;

// The pair must be one that from_target accepts, so a glob target has to come with Deny. Refused
// pairs are tested by calling from_target directly.
FilesystemRule rule(FilesystemTarget target, AccessMode access) {
    auto made = FilesystemRule::from_target(std::move(target), access);
    EXPECT_TRUE(made.has_value());
    return *std::move(made);
}

PathSelector absolute(std::string path) {
    return PathSelector::absolute(std::move(path));
}

PathPattern glob(std::string text, bool is_absolute = true) {
    return *PathPattern::create(std::move(text), is_absolute);
}

// The parent must be a Write rule, and a subpath that can be compared with it must lie below it.
// Each call adds one subpath, so further ones are added by passing the result in again.
FilesystemRule with_subpath(FilesystemRule parent, PathSelector subpath) {
    auto made = std::move(parent).with_read_only_subpath(std::move(subpath));
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return *std::move(made);
}

// The empty lists and the zero depth mean no local settings, which unrestricted and external
// policies must not have. Unlike restricted(), this adds no protected .git entry.
FilesystemPolicy of_mode(FilesystemMode mode) {
    return FilesystemPolicy{{}, {}, 0, mode};
}

PathResolutionContext context_with_workspace(std::string root) {
    return *PathResolutionContext().with_workspace_root(std::move(root));
}

struct DecisionCase {
    std::string name;
    std::vector<FilesystemRule> rules;
    std::string path;
    AccessDecision expected;
};

// A matching Deny wins at any depth. Otherwise the matching scope with the most names decides, and
// at equal depth Read wins over Write. A protected name can lower Write to Read but never raises
// an access, and a path that no rule covers is denied. The order of the rules has no say in this.
TEST(FilesystemPolicy, Decisions) {
    const auto workspace = PathSelector::workspace_root();
    // Depth is counted in names: "/" has none, "/w" one and "/w/docs" two, so the Read on
    // "/w/docs" beats the Write on the workspace. A read-only subpath counts with its own depth,
    // not its parent's: "/w/vendor/lib" has three names and beats the Write on "/w/vendor" with
    // two, although its parent rule sits on "/w".
    const DecisionCase cases[] = {
        {"no rule denies", {}, "/w/a", AccessDecision::Deny},
        {"deeper Read beats workspace Write",
         {rule(workspace, AccessMode::Write), rule(absolute("/w/docs"), AccessMode::Read)},
         "/w/docs/a",
         AccessDecision::Read},
        {"workspace Write outside the Read scope",
         {rule(workspace, AccessMode::Write), rule(absolute("/w/docs"), AccessMode::Read)},
         "/w/src/a",
         AccessDecision::Write},
        {"equal depth Read and Write gives Read",
         {rule(absolute("/w"), AccessMode::Write), rule(workspace, AccessMode::Read)},
         "/w/a",
         AccessDecision::Read},
        {"equal depth Write and Write gives Write",
         {rule(absolute("/w"), AccessMode::Write), rule(workspace, AccessMode::Write)},
         "/w/a",
         AccessDecision::Write},
        {"shallower rule after a deeper one changes nothing",
         {rule(absolute("/w/a"), AccessMode::Write), rule(absolute("/"), AccessMode::Read)},
         "/w/a/b",
         AccessDecision::Write},
        {"deny glob beats Write",
         {rule(absolute("/w"), AccessMode::Write), rule(glob("/w/**/*.pem"), AccessMode::Deny)},
         "/w/a/key.pem",
         AccessDecision::Deny},
        {"deny glob leaves other names",
         {rule(absolute("/w"), AccessMode::Write), rule(glob("/w/**/*.pem"), AccessMode::Deny)},
         "/w/a/key.txt",
         AccessDecision::Write},
        {"deny selector beats a deeper Write",
         {rule(absolute("/w"), AccessMode::Deny), rule(absolute("/w/a/b"), AccessMode::Write)},
         "/w/a/b/c",
         AccessDecision::Deny},
        {"workspace deny glob",
         {rule(workspace, AccessMode::Write), rule(glob("**/.env", false), AccessMode::Deny)},
         "/w/x/.env",
         AccessDecision::Deny},
        {"read-only subpath",
         {with_subpath(rule(workspace, AccessMode::Write), absolute("/w/vendor"))},
         "/w/vendor/x",
         AccessDecision::Read},
        {"read-only subpath raises specificity",
         {with_subpath(rule(absolute("/w"), AccessMode::Write), absolute("/w/vendor/lib")),
          rule(absolute("/w/vendor"), AccessMode::Write)},
         "/w/vendor/lib/x",
         AccessDecision::Read},
        {"protected .git stays read-only",
         {rule(workspace, AccessMode::Write)},
         "/w/.git/config",
         AccessDecision::Read},
        {".gitignore is not .git",
         {rule(workspace, AccessMode::Write)},
         "/w/.gitignore",
         AccessDecision::Write},
        {"protected run in a Read rule stays Read",
         {rule(absolute("/"), AccessMode::Read)},
         "/w/.git",
         AccessDecision::Read},
        {"selector resolving to nothing never matches",
         {rule(PathSelector::tmpdir(), AccessMode::Write)},
         "/tmp/x",
         AccessDecision::Deny},
        {"root scope counts no names",
         {rule(PathSelector::root(), AccessMode::Write), rule(absolute("/w"), AccessMode::Read)},
         "/w/a",
         AccessDecision::Read},
    };
    // The context has a workspace root and a root but no temporary directory. The tmpdir case
    // depends on that: its Write rule has no scope, so "/tmp/x" falls through to Deny.
    auto context = context_with_workspace("/w");
    context = *std::move(context).with_root("/");
    for (const auto& c : cases) {
        // restricted() also puts .git among the protected paths, which the .git cases rely on
        // without setting it themselves.
        const auto policy = FilesystemPolicy::restricted(c.rules);
        const auto decision = policy.access_for_path(c.path, context);
        ASSERT_TRUE(decision.has_value()) << c.name;
        EXPECT_EQ(*decision, c.expected) << c.name;
    }
}

TEST(FilesystemPolicy, PathChecksComeFirstInEveryMode) {
    const PathResolutionContext context;
    for (const auto mode :
         {FilesystemMode::Restricted, FilesystemMode::Unrestricted, FilesystemMode::External}) {
        // Unrestricted would otherwise answer Write and External would answer External, so an
        // error in these modes shows that the path is checked before the mode is looked at.
        const FilesystemPolicy policy = of_mode(mode);
        EXPECT_EQ(policy.access_for_path("rel", context).error(),
                  PolicyError::expected_absolute("rel"));
        // Empty text has no error of its own here, unlike in a resolution context: it is reported
        // as not absolute, with nothing after the colon.
        EXPECT_EQ(policy.access_for_path("", context).error().message(), "path must be absolute: ");
        // This path is relative and holds a NUL, and the NUL is what gets reported, so that check
        // runs before the one for an absolute path. The length 4 keeps the NUL in the string.
        EXPECT_EQ(policy.access_for_path(std::string("rel\0", 4), context).error().kind(),
                  Kind::PathContainsNul);
        EXPECT_EQ(policy.access_for_path("/a/../b", context).error().kind(), Kind::ParentTraversal);
    }
    // Neither mode needs a rule or a filled context to answer. External is a decision of its own,
    // so callers must handle it apart from Read, Write and Deny.
    EXPECT_EQ(of_mode(FilesystemMode::Unrestricted).access_for_path("/x", context),
              AccessDecision::Write);
    EXPECT_EQ(of_mode(FilesystemMode::External).access_for_path("/x", context),
              AccessDecision::External);
}

TEST(FilesystemPolicy, RuleBuilders) {
    const auto write_glob = FilesystemRule::from_target(glob("/w/*"), AccessMode::Write);
    ASSERT_FALSE(write_glob.has_value());
    EXPECT_EQ(write_glob.error().message(),
              "filesystem glob rules support only deny access; requested Write");

    // The subpath does lie below "/a", so the refusal comes from the parent's access alone. A Read
    // rule grants no writing that a subpath could take away.
    const auto read_parent =
        rule(absolute("/a"), AccessMode::Read).with_read_only_subpath(absolute("/a/b"));
    EXPECT_EQ(read_parent.error().message(), "read-only subpaths require a writable parent rule");

    const auto outside =
        rule(absolute("/a"), AccessMode::Write).with_read_only_subpath(absolute("/b"));
    EXPECT_EQ(outside.error().message(),
              "read-only subpath must be below the writable parent rule");
    // Two workspace selectors can be compared without knowing the workspace root: "lib" is not
    // below "src" wherever the workspace lies.
    const auto outside_workspace = rule(*PathSelector::workspace("src"), AccessMode::Write)
                                       .with_read_only_subpath(*PathSelector::workspace("lib"));
    EXPECT_EQ(outside_workspace.error().kind(), Kind::InvalidRule);

    // How an absolute parent relates to a root or workspace subpath is not known until a context
    // resolves them, so the builder lets both of these pairs through.
    EXPECT_TRUE(rule(absolute("/a"), AccessMode::Write)
                    .with_read_only_subpath(PathSelector::root())
                    .has_value());
    EXPECT_TRUE(rule(absolute("/a"), AccessMode::Write)
                    .with_read_only_subpath(*PathSelector::workspace("x"))
                    .has_value());
    const auto made = rule(absolute("/a"), AccessMode::Write);
    // A new rule starts with the stricter setting for a missing path; Skip has to be set
    // explicitly.
    EXPECT_EQ(made.missing_path, MissingPathBehavior::Error);
    EXPECT_TRUE(made.read_only_subpaths.empty());
}

TEST(FilesystemPolicy, PolicyBuilders) {
    auto policy = FilesystemPolicy::restricted();
    EXPECT_EQ(policy.protected_relative_paths, std::vector<std::string>{".git"});
    EXPECT_TRUE(policy.validate().has_value());

    // The path is normalized before the search for a duplicate, so "./.git/" is found to be ".git"
    // and the list keeps one entry.
    auto same = FilesystemPolicy::restricted().with_additional_protected_relative_path("./.git/");
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->protected_relative_paths, std::vector<std::string>{".git"});
    auto added = std::move(*same).with_additional_protected_relative_path("a//b");
    EXPECT_EQ(added->protected_relative_paths, (std::vector<std::string>{".git", "a/b"}));
    // Takes out the .git entry and nothing else, so "a/b" stays protected.
    EXPECT_TRUE(std::move(*added).dangerously_allow_git_write().protected_relative_paths ==
                std::vector<std::string>{"a/b"});

    // Filled in directly because from_target would refuse a Read glob. with_rule has to check the
    // rule again, as a struct made this way never went through a rule builder.
    const auto glob_rule =
        FilesystemRule{{}, glob("/w/*"), MissingPathBehavior::Error, AccessMode::Read};
    EXPECT_EQ(FilesystemPolicy::restricted().with_rule(glob_rule).error(),
              PolicyError::unsupported_glob_access(AccessMode::Read));
    EXPECT_EQ(FilesystemPolicy::restricted().with_glob_scan_max_depth(7)->glob_scan_max_depth, 7u);

    const FilesystemPolicy unrestricted = of_mode(FilesystemMode::Unrestricted);
    // The policy is const and the builders consume the object they are called on, so each check
    // works on a fresh copy.
    EXPECT_EQ(FilesystemPolicy(unrestricted)
                  .with_rule(rule(absolute("/a"), AccessMode::Read))
                  .error()
                  .message(),
              "filesystem rules require a restricted filesystem policy");
    EXPECT_EQ(FilesystemPolicy(unrestricted).with_glob_scan_max_depth(1).error().message(),
              "glob scan depth requires a restricted filesystem policy");
    EXPECT_EQ(FilesystemPolicy(unrestricted)
                  .with_additional_protected_relative_path("x")
                  .error()
                  .message(),
              "protected paths require a restricted filesystem policy");
}

TEST(FilesystemPolicy, ProtectedRelativePaths) {
    // Leading "." names, repeated slashes and a trailing slash are dropped, which leaves one
    // spelling for each protected path.
    EXPECT_EQ(validate_protected_relative_path("./.git/"), ".git");
    EXPECT_EQ(validate_protected_relative_path("a//b"), "a/b");
    // "." and "./" have no name left once they are normalized. They stand for the starting
    // directory itself and not for something below it, so they are refused like the empty path,
    // but with a reason of their own.
    const struct {
        std::string path;
        std::string reason;
    } failures[] = {
        {"", "path must not be empty"},
        {std::string("a\0", 2), "path must not contain a NUL character"},
        {"/abs", "path must be relative"},
        {"a/../b", "path must not contain parent traversal or a root"},
        {".", "path must name a descendant"},
        {"./", "path must name a descendant"},
    };
    for (const auto& f : failures) {
        const auto result = validate_protected_relative_path(f.path);
        ASSERT_FALSE(result.has_value()) << f.path;
        // The error holds the path as it was given, so "./" is reported as "./" and not in a
        // shortened form.
        EXPECT_EQ(result.error(), PolicyError::invalid_protected_path(f.path, f.reason));
    }
    EXPECT_EQ(validate_protected_relative_path("/abs").error().message(),
              "invalid protected relative path \"/abs\": path must be relative");
}

TEST(FilesystemPolicy, ValidateFirstFailureWins) {
    // Some rows hold several faults to fix the order. The glob row has a Write glob, then a Read
    // rule with a subpath, then the protected path "/bad", and reports the glob. The next row
    // lacks the glob and reports the subpath, so rules are checked before protected paths. In the
    // last row ".git" passes and the second entry is the one reported.
    const struct {
        std::string name;
        FilesystemPolicy policy;
        std::string message;
    } cases[] = {
        {"unrestricted with a rule",
         {{rule(absolute("/a"), AccessMode::Read)}, {}, 0, FilesystemMode::Unrestricted},
         "unrestricted and external filesystem policies cannot contain local settings"},
        {"external with depth",
         {{}, {}, 3, FilesystemMode::External},
         "unrestricted and external filesystem policies cannot contain local settings"},
        {"external with protected path",
         {{}, {".git"}, 0, FilesystemMode::External},
         "unrestricted and external filesystem policies cannot contain local settings"},
        {"glob that is not deny",
         {{FilesystemRule{{}, glob("/x"), MissingPathBehavior::Error, AccessMode::Write},
           FilesystemRule{{PathSelector::root()},
                          absolute("/a"),
                          MissingPathBehavior::Error,
                          AccessMode::Read}},
          {"/bad"},
          0,
          FilesystemMode::Restricted},
         "filesystem glob rules support only deny access; requested Write"},
        {"subpaths on a Read rule",
         {{FilesystemRule{{PathSelector::root()},
                          absolute("/a"),
                          MissingPathBehavior::Error,
                          AccessMode::Read}},
          {"/bad"},
          0,
          FilesystemMode::Restricted},
         "read-only subpaths require a writable parent rule"},
        {"bad protected path",
         {{}, {".git", "../x"}, 0, FilesystemMode::Restricted},
         "invalid protected relative path \"../x\": path must not contain parent traversal or a "
         "root"},
    };
    for (const auto& c : cases) {
        const auto result = c.policy.validate();
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().message(), c.message) << c.name;
        // normalized must fail with the same error as validate, so an invalid policy has no
        // normalized form.
        EXPECT_EQ(c.policy.normalized().error(), result.error()) << c.name;
    }
}

TEST(FilesystemPolicy, NormalizedMergesRulesWithOneTarget) {
    // "/a" and "/a/" are one target in two spellings. Merging keeps the stricter choice on each
    // point: Read over Write and Error over Skip. The subpath goes, because a Read rule may not
    // hold any.
    auto write = with_subpath(rule(absolute("/a"), AccessMode::Write), absolute("/a/x"));
    write.missing_path = MissingPathBehavior::Skip;
    const auto read = rule(absolute("/a/"), AccessMode::Read);
    const auto other = rule(absolute("/b"), AccessMode::Write);
    // The rule for "/b" stands between the two for "/a", so merging must find partners that are
    // not neighbours. The merged rule takes the place of the first, and "/b" follows it.
    const auto policy = FilesystemPolicy::restricted({write, other, read});
    const auto normalized = policy.normalized();
    ASSERT_TRUE(normalized.has_value());
    ASSERT_EQ(normalized->rules.size(), 2u);
    EXPECT_EQ(normalized->rules[0].target.selector().path(), "/a");
    EXPECT_EQ(normalized->rules[0].access, AccessMode::Read);
    EXPECT_EQ(normalized->rules[0].missing_path, MissingPathBehavior::Error);
    EXPECT_TRUE(normalized->rules[0].read_only_subpaths.empty());
    EXPECT_EQ(normalized->rules[1].target.selector().path(), "/b");
    EXPECT_EQ(normalized->protected_relative_paths, std::vector<std::string>{".git"});

    // Write with Write stays Write and unions the subpaths; Skip needs both.
    auto first = with_subpath(rule(absolute("/a"), AccessMode::Write), absolute("/a/x"));
    first.missing_path = MissingPathBehavior::Skip;
    // "/a/." is the same target as "/a", and "/a/x/" the same subpath as "/a/x".
    auto second = with_subpath(rule(absolute("/a/."), AccessMode::Write), absolute("/a/x/"));
    second = with_subpath(std::move(second), absolute("/a/y"));
    second.missing_path = MissingPathBehavior::Skip;
    const auto both = FilesystemPolicy::restricted({first, second}).normalized();
    ASSERT_EQ(both->rules.size(), 1u);
    EXPECT_EQ(both->rules[0].access, AccessMode::Write);
    EXPECT_EQ(both->rules[0].missing_path, MissingPathBehavior::Skip);
    // Three subpaths go in, and the two spellings of "/a/x" count once, which leaves "/a/x" and
    // "/a/y".
    EXPECT_EQ(both->rules[0].read_only_subpaths.size(), 2u);

    // Deny wins; globs merge by their semantic key, never with a selector.
    const auto globs = FilesystemPolicy::restricted({rule(glob("/w//x/*"), AccessMode::Deny),
                                                     rule(glob("/w/x/*"), AccessMode::Deny),
                                                     rule(absolute("/w/x/*"), AccessMode::Write),
                                                     rule(absolute("/w/x/*/"), AccessMode::Deny)})
                           .normalized();
    ASSERT_EQ(globs->rules.size(), 2u);
    // The merged glob keeps the text of the first rule, double slash included; the cleaned form
    // serves for comparison alone.
    EXPECT_EQ(globs->rules[0].target.glob().text(), "/w//x/*");
    // The selector pair was Write and Deny, and Deny is left.
    EXPECT_EQ(globs->rules[1].access, AccessMode::Deny);

    const FilesystemPolicy external = of_mode(FilesystemMode::External);
    // With no rules to merge, an external policy comes back with its mode unchanged.
    EXPECT_EQ(external.normalized()->mode, FilesystemMode::External);
}

}  // namespace
