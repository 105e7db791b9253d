// Tests of lowering filesystem policies into plans.
#include "filesystem/lowering.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "halvern_macos/seatbelt/glob.hpp"
#include "halvern_policy_testing/policies.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"

namespace {

using namespace halvern_policy::filesystem;
using halvern_macos::error::MacosFilesystemError;
using halvern_macos::filesystem::FilesystemLoweringInput;
using halvern_macos::filesystem::lower_filesystem;
using halvern_macos::filesystem::MacosFilesystemPlan;
using halvern_policy::AccessMode;
using halvern_policy::PathResolutionContext;
using Paths = std::vector<std::string>;

using halvern_policy::testing::absolute_rule;
using halvern_policy::testing::selector_rule;

FilesystemRule glob_rule(const std::string& text, bool absolute) {
    return halvern_policy::testing::deny_glob(text, absolute);
}

// Lowers `requested` under an unrestricted ceiling, so the effective decision is the requested
// side's own (an external answer meets the ceiling as Deny).
class Lowering : public ::testing::Test {
  protected:
    // Lowers with the fixture's context as it stands at the call, so a test must set workspace
    // roots, the temporary directory or executable roots beforehand.
    std::expected<MacosFilesystemPlan, MacosFilesystemError> lower(
        const FilesystemPolicy& requested) {
        FilesystemPolicy ceiling;
        ceiling.mode = FilesystemMode::Unrestricted;
        // Cleared so that protected names in the resulting plan can come only from the requested
        // policy.
        ceiling.protected_relative_paths.clear();
        // An External request is passed with a Restricted effective mode; the refusal of external
        // ownership must therefore come from the requested policy's own mode.
        const FilesystemMode mode = requested.mode == FilesystemMode::Unrestricted
                                        ? FilesystemMode::Unrestricted
                                        : FilesystemMode::Restricted;
        return lower_filesystem(FilesystemLoweringInput{
            requested, ceiling, mode, context,
            [&](std::string_view path) -> std::expected<AccessDecision, MacosFilesystemError> {
                const auto decision = requested.access_for_path(path, context);
                // A path the policy fails to decide is denied too, so an error never widens
                // access.
                if (!decision || *decision == AccessDecision::External) {
                    return AccessDecision::Deny;
                }
                return *decision;
            }});
    }

    // For policies that must lower. A failure is recorded with its message and an empty plan is
    // returned, so the caller's later checks still run; the message is read only when the check
    // fails, as a good result holds no error.
    MacosFilesystemPlan lower_ok(const FilesystemPolicy& requested) {
        auto plan = lower(requested);
        EXPECT_TRUE(plan.has_value()) << plan.error().message();
        return plan.value_or(MacosFilesystemPlan{});
    }

    // Creates missing parents and accepts a directory that is already there, so a test may make w
    // and then w/docs.
    std::string make_dir(const std::string& relative) {
        const std::string path = dir.path() + "/" + relative;
        std::filesystem::create_directories(path);
        return path;
    }

    halvern_sys::testing::TemporaryDirectory dir;
    PathResolutionContext context;
};

TEST_F(Lowering, WritableWorkspaceDeniesItsProtectedPathsEvenWhenAbsent) {
    const std::string w = make_dir("w");
    context = std::move(context).with_workspace_root(w).value();
    const FilesystemPolicy policy = FilesystemPolicy::restricted(
        {selector_rule(PathSelector::workspace_root(), AccessMode::Write)});
    const MacosFilesystemPlan plan = lower_ok(policy);
    EXPECT_EQ(plan.read_roots, (Paths{w}));
    EXPECT_EQ(plan.write_roots, (Paths{w}));
    // Nothing created .git here. The denial must be there beforehand, or the command could create
    // the directory itself and then write to it.
    EXPECT_EQ(plan.denied_paths, (Paths{w + "/.git"}));
    EXPECT_EQ(plan.protected_globs, (Paths{w + "/**/.git", w + "/**/.git/**"}));
    EXPECT_TRUE(plan.deny_globs.empty());
    EXPECT_FALSE(plan.unrestricted);
}

TEST_F(Lowering, ReadAndWriteOfOneDirectoryAppearOnceEach) {
    const std::string w = make_dir("w");
    // The two rules spell one directory with and without a trailing slash, and must lower to a
    // single root.
    FilesystemPolicy policy = FilesystemPolicy::restricted(
        {absolute_rule(w, AccessMode::Write), absolute_rule(w + "/", AccessMode::Write)});
    // Allowing Git writes takes away the default .git protection, which is why no denied path is
    // left.
    const MacosFilesystemPlan plan = lower_ok(std::move(policy).dangerously_allow_git_write());
    EXPECT_EQ(plan.read_roots, (Paths{w}));
    EXPECT_EQ(plan.write_roots, (Paths{w}));
    EXPECT_TRUE(plan.denied_paths.empty());
}

TEST_F(Lowering, ClassifiesByTheEffectiveDecisionAndWriteDeniesReadScopesInside) {
    const std::string w = make_dir("w");
    const std::string docs = make_dir("w/docs");
    const std::string secret = make_dir("w/secret");
    const FilesystemPolicy policy = FilesystemPolicy::restricted(
        {absolute_rule(w, AccessMode::Write), absolute_rule(docs, AccessMode::Read),
         absolute_rule(secret, AccessMode::Deny)});
    const MacosFilesystemPlan plan = lower_ok(policy);
    // The denied secret appears in neither list of roots. docs stays readable, but lies inside the
    // writable w, so it needs a write denial of its own further down to keep w's grant from
    // reaching it.
    EXPECT_EQ(plan.read_roots, (Paths{w, docs}));
    EXPECT_EQ(plan.write_roots, (Paths{w}));
    EXPECT_EQ(plan.denied_paths, (Paths{w + "/.git", secret}));
    EXPECT_EQ(plan.write_denied_paths, (Paths{docs}));
}

TEST_F(Lowering, ReadOnlySubpathsAreListedEvenWhenMissingAndMustLieInsideTheirRoot) {
    const std::string w = make_dir("w");
    FilesystemRule rule = absolute_rule(w, AccessMode::Write);
    rule = std::move(rule).with_read_only_subpath(PathSelector::absolute(w + "/vendor")).value();
    // This subpath is resolved from the context at lowering time, so one rule serves both halves
    // of the test: first with a temporary directory outside the root, then with none set.
    rule = std::move(rule).with_read_only_subpath(PathSelector::tmpdir()).value();
    const std::string other = make_dir("other");
    context.tmpdir = other;
    const auto outside = lower(FilesystemPolicy::restricted({rule}));
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().kind(), MacosFilesystemError::Kind::ReadOnlyOutsideRoot);
    EXPECT_EQ(outside.error().message(),
              "read-only path \"" + other + "\" is outside writable root \"" + w + "\"");

    // An unset temporary directory makes its subpath contribute nothing, where one outside the
    // root was an error. vendor was never created and is still listed, so it can't be created and
    // written later.
    context.tmpdir.reset();
    const MacosFilesystemPlan plan = lower_ok(FilesystemPolicy::restricted({rule}));
    EXPECT_EQ(plan.write_denied_paths, (Paths{w + "/vendor"}));
}

TEST_F(Lowering, SymbolicLinksAreRefusedNamingTheFirstLinkedPrefix) {
    const std::string real = make_dir("real");
    make_dir("real/sub/deeper");
    const std::string link = dir.path() + "/link";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    // The scope exists when the link is followed, so the refusal is due to the link and not to a
    // missing path. The error names link, the first linked component, and not the full scope.
    const auto scope = lower(
        FilesystemPolicy::restricted({absolute_rule(link + "/sub/deeper", AccessMode::Read)}));
    ASSERT_FALSE(scope.has_value());
    EXPECT_EQ(scope.error().kind(), MacosFilesystemError::Kind::Symlink);
    EXPECT_EQ(scope.error().message(),
              "filesystem scope contains a symbolic link: \"" + link + "\"");

    // Inside a read-only subpath the error names the whole subpath.
    const std::string w = make_dir("w");
    const std::string inner_link = w + "/vendor";
    ASSERT_EQ(::symlink(real.c_str(), inner_link.c_str()), 0);
    FilesystemRule rule = absolute_rule(w, AccessMode::Write);
    rule =
        std::move(rule).with_read_only_subpath(PathSelector::absolute(inner_link + "/sub")).value();
    const auto subpath = lower(FilesystemPolicy::restricted({rule}));
    ASSERT_FALSE(subpath.has_value());
    EXPECT_EQ(subpath.error().path(), inner_link + "/sub");
}

// A directory on the way to a scope that is swapped for a link while the scope is lowered (by a
// command of another launch that may write there) never moves the rule to where the link leads:
// the scope is lowered at its own path or refused as a link, for a grant, a denial of a missing
// name and an executable root alike.
TEST_F(Lowering, ScopesSwappedForALinkWhileLoweredStayWhereTheyAreNamed) {
    const std::string w = make_dir("w");
    make_dir("w/sub/out");
    // The same out directory exists on both sides. If the link were followed, the scope would
    // resolve without error at elsewhere/out, and the wrong location would show up in the plan
    // instead of as a missing path.
    make_dir("elsewhere/out");
    const std::string link = w + "/sub.link";
    ASSERT_EQ(::symlink((dir.path() + "/elsewhere").c_str(), link.c_str()), 0);
    const std::string scope = w + "/sub/out";
    // One way a path can enter the plan: the policy and root to lower, the list of the plan to
    // look at, and the only content that list may have.
    struct Road {
        const char* name;
        FilesystemPolicy policy;
        std::string root;  // the executable root, if any
        std::function<Paths(const MacosFilesystemPlan&)> lowered;
        Paths expected;
    };
    const std::vector<Road> roads{
        {"grant",
         FilesystemPolicy::restricted({absolute_rule(scope, AccessMode::Write)}),
         "",
         [](const MacosFilesystemPlan& plan) { return plan.write_roots; },
         {scope}},
        {"missing denial",
         FilesystemPolicy::restricted({absolute_rule(w, AccessMode::Read),
                                       absolute_rule(scope + "/absent", AccessMode::Deny)}),
         "",
         [](const MacosFilesystemPlan& plan) { return plan.denied_paths; },
         {scope + "/absent"}},
        {"executable root",
         FilesystemPolicy::restricted({absolute_rule(w, AccessMode::Read)}),
         scope,
         [](const MacosFilesystemPlan& plan) { return plan.executable_roots; },
         {scope}},
    };
    // Atomic because the main thread sets it while the swapper polls it.
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        // The exchange swaps both names in one atomic step, so w/sub exists at every moment,
        // either as the directory or as the link. A plain rename back and forth would leave gaps
        // in which the scope is missing, which would be a different error.
        while (!done.load()) {
            (void)::renameat2(AT_FDCWD, (w + "/sub").c_str(), AT_FDCWD, link.c_str(),
                              RENAME_EXCHANGE);
        }
    });
    for (const Road& road : roads) {
        // Starts from an empty context for each road, so the executable root of one doesn't carry
        // over to another.
        context = road.root.empty()
                      ? PathResolutionContext()
                      : PathResolutionContext().with_executable_root(road.root).value();
        int moved = 0;
        Paths first_moved;
        // Whether a swap falls inside one lowering is a matter of timing, so many attempts are
        // made to hit the different moments.
        for (int attempt = 0; attempt < 3000; ++attempt) {
            const auto plan = lower(road.policy);
            // Refusal is a valid outcome, but only as a symbolic link; another kind of error fails
            // the test. The check is an EXPECT, because leaving the test early would destroy the
            // swapper thread unjoined and end the program.
            if (!plan) {
                EXPECT_EQ(plan.error().kind(), MacosFilesystemError::Kind::Symlink)
                    << road.name << ": " << plan.error().message();
                continue;
            }
            if (const Paths lowered = road.lowered(*plan); lowered != road.expected) {
                // Keeps the first wrong result for the message: moved is 0 at the first one, which
                // stores the paths, and above 0 at later ones, which leave them alone.
                first_moved = moved++ == 0 ? lowered : first_moved;
            }
        }
        EXPECT_EQ(moved, 0) << road.name << " lowered at "
                            << (first_moved.empty() ? "" : first_moved.front());
    }
    // The flag must be set before the join, or the swapper would loop forever and the join would
    // not return. The join in turn comes before the locals the thread refers to go away.
    done.store(true);
    swapper.join();
}

TEST_F(Lowering, MissingScopesAreSkippedOrRefusedByTheirRule) {
    const std::string missing = dir.path() + "/missing/x";
    // Both the path and its parent are absent. Under Skip the rule leaves no trace in the plan and
    // is no error.
    const MacosFilesystemPlan plan = lower_ok(FilesystemPolicy::restricted(
        {absolute_rule(missing, AccessMode::Read, MissingPathBehavior::Skip)}));
    EXPECT_TRUE(plan.read_roots.empty());

    // The same rule without a stated behaviour takes the strict default and refuses the lowering.
    const auto refused =
        lower(FilesystemPolicy::restricted({absolute_rule(missing, AccessMode::Read)}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), MacosFilesystemError::Kind::RequiredPathMissing);
    EXPECT_EQ(refused.error().message(),
              "required filesystem scope is missing: \"" + missing + "\"");
}

// A denial of a missing path is kept whatever its missing_path: the path below its nearest
// existing ancestor, resolved, and a pattern matching exactly it (wildcard characters taken
// literally) and what lies below.
TEST_F(Lowering, MissingDenialsAreKeptAsPathsAndLiteralPatterns) {
    const std::string real = make_dir("real");
    const std::string link = dir.path() + "/link";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    // A denied path that doesn't exist, the path it must be kept as, and the patterns expected for
    // it.
    struct Row {
        std::string path;
        std::string kept;
        Paths globs;
    };
    // The second row has two missing levels, so the nearest existing ancestor is real and a/b is
    // appended to it. In the third, the opening characters [, *, ? and { are put in classes while
    // ], the comma and } stay bare, which gives x[[]1][*][?][{],} and a second pattern for what
    // lies below.
    const std::vector<Row> rows{
        {real + "/.aws", real + "/.aws", {real + "/.aws"}},
        {real + "/a/b", real + "/a/b", {real + "/a/b"}},
        {real + "/x[1]*?{,}",
         real + "/x[1]*?{,}",
         {real + "/x[[]1][*][?][{],}", real + "/x[[]1][*][?][{],}/**"}},
    };
    for (const Row& row : rows) {
        // Skip would drop a missing grant, but for a denial both behaviours must give the same
        // plan, since dropping it would open the path once it is created.
        for (const auto missing : {MissingPathBehavior::Error, MissingPathBehavior::Skip}) {
            const MacosFilesystemPlan plan = lower_ok(
                FilesystemPolicy::restricted({absolute_rule(dir.path(), AccessMode::Read),
                                              absolute_rule(row.path, AccessMode::Deny, missing)}));
            EXPECT_EQ(plan.denied_paths, (Paths{row.kept})) << row.path;
            EXPECT_EQ(plan.missing_denied_globs, row.globs) << row.path;
            EXPECT_TRUE(plan.deny_globs.empty()) << row.path;
        }
    }
    // A link on the way is refused as for every scope; an existing path is no missing denial.
    EXPECT_EQ(lower(FilesystemPolicy::restricted({absolute_rule(link + "/.aws", AccessMode::Deny)}))
                  .error()
                  .kind(),
              MacosFilesystemError::Kind::Symlink);
    const MacosFilesystemPlan existing =
        lower_ok(FilesystemPolicy::restricted({absolute_rule(real, AccessMode::Deny)}));
    // An existing directory is held by its path alone and needs no pattern.
    EXPECT_EQ(existing.denied_paths, (Paths{real}));
    EXPECT_TRUE(existing.missing_denied_globs.empty());
}

TEST_F(Lowering, GlobsJoinWorkspaceRootsAndMustDeny) {
    const std::string w = make_dir("w");
    // The first glob is relative to the workspace roots, the second is absolute. The doubled slash
    // in the second must be gone from the plan.
    FilesystemPolicy policy = FilesystemPolicy::restricted(
        {glob_rule("**/secret", false), glob_rule(dir.path() + "/x//*.pem", true)});
    // Without workspace roots a workspace glob contributes nothing.
    EXPECT_EQ(lower_ok(policy).deny_globs, (Paths{dir.path() + "/x/*.pem"}));

    // With a root in the context the relative glob is joined to it. The absolute one is unchanged.
    context = std::move(context).with_workspace_root(w).value();
    EXPECT_EQ(lower_ok(policy).deny_globs, (Paths{w + "/**/secret", dir.path() + "/x/*.pem"}));

    // Changes the rule after the policy was built, so lowering itself has to reject a glob that
    // grants access. The message gives the glob as the rule wrote it, not joined to the root.
    policy.rules.front().access = AccessMode::Read;
    const auto refused = lower(policy);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "macOS filesystem glob \"**/secret\" must use deny access");
}

// A workspace root is a name, whatever characters it holds: the globs joined to it cover its
// own files as they cover a plainly named root's, reach no sibling that the name would match
// read as a pattern, and follow a linked root to its target under the same rule.
TEST_F(Lowering, WorkspaceRootsJoinGlobsAsNames) {
    struct Case {
        std::string name;
        std::string decoy;    // matched by the name read as a pattern, or empty
        std::string link_to;  // the root is a link to this directory, or empty
    };
    // Most decoys are siblings the name would match as a glob: ws[1] would match ws1, and ws{a,b}
    // would match wsb. The name with ^$.|+(i) is aimed at the regular expression made later: its
    // decoy has an x where the name has a dot, which an unescaped dot would match. In the linked
    // case, both the link and its target hold glob characters.
    const std::vector<Case> cases = {
        {"ws[1]", "ws1", ""},   {"ws{a,b}", "wsb", ""},
        {"ws*", "wsX", ""},     {"ws?", "wsY", ""},
        {"ws[!x]", "wsy", ""},  {"ws[a-z]", "wsq", ""},
        {"ws]}", "", ""},       {"ws^$.|+(i)", "ws^$x|+(i)", ""},
        {"ws\"q\\b\\", "", ""}, {"ws\nl", "", ""},
        {"ws,c", "", ""},       {"ln[1]", "", "real{x}*"},
        {"ws-plain", "", ""},
    };
    const FilesystemPolicy policy =
        FilesystemPolicy::restricted({glob_rule("**/*.pem", false), glob_rule("vault", false)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ends up as the real directory: the named path itself, or the link's target when the case
        // has one.
        std::string root = dir.path() + "/" + c.name;
        if (c.link_to.empty()) {
            make_dir(c.name);
        } else {
            root = make_dir(c.link_to);
            ASSERT_EQ(::symlink(root.c_str(), (dir.path() + "/" + c.name).c_str()), 0);
        }
        // A glob without wildcards follows a link only to a name that exists.
        std::filesystem::create_directory(root + "/vault");
        // Built anew for each case, so the denials checked below can't come from an earlier case's
        // root.
        context = PathResolutionContext().with_workspace_root(dir.path() + "/" + c.name).value();
        std::vector<std::regex> expressions;
        // The globs are taken on to the regular expressions made from them for the profile,
        // because a name may survive the first step and still be misread in the second.
        for (const std::string& glob : lower_ok(policy).deny_globs) {
            expressions.emplace_back(
                halvern_macos::seatbelt::glob_to_seatbelt_regex_with_descendants(glob, true),
                std::regex::ECMAScript);
        }
        const auto denied = [&](const std::string& path) {
            // The expression has to match the entire path, so a match on some part of it doesn't
            // count as a denial.
            return std::ranges::any_of(
                expressions, [&](const std::regex& e) { return std::regex_match(path, e); });
        };
        // The list covers a file directly in the root, one further down, the literal name vault,
        // and a file below it, which is denied only because the conversion includes descendants.
        for (const char* below : {"key.pem", "sub/key.pem", "vault", "vault/inner.txt"}) {
            // Checked through the name the workspace was given and through the real directory, as
            // a linked root can be reached by both. For a root that is no link the two are the
            // same path.
            EXPECT_TRUE(denied(dir.path() + "/" + c.name + "/" + below)) << below;
            EXPECT_TRUE(denied(root + "/" + below)) << below;
        }
        // Shows that the expressions don't simply match everything under the root.
        EXPECT_FALSE(denied(root + "/plain.txt"));
        // The decoys are never created on disk; their paths are only matched as text.
        if (!c.decoy.empty()) {
            EXPECT_FALSE(denied(dir.path() + "/" + c.decoy + "/key.pem"));
            EXPECT_FALSE(denied(dir.path() + "/" + c.decoy + "/vault/inner.txt"));
        }
    }

    // A root whose name can't be written as a pattern refuses the whole policy, so its globs are
    // not silently lost.
    context = PathResolutionContext().with_workspace_root(make_dir("\xff")).value();
    const auto refused = lower(policy);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "macOS filesystem glob root is not valid UTF-8: \"" + dir.path() + "/\\xFF\"");
}

TEST_F(Lowering, ExecutableRoots) {
    const std::string runtime = make_dir("runtime");
    const std::string file = dir.path() + "/file";
    std::ofstream(file) << "x";
    // Gives read access to the whole test directory except denied, which doesn't exist. Reading is
    // thus allowed for the other roots tried below, and they get as far as the checks on disk.
    const FilesystemPolicy policy = FilesystemPolicy::restricted(
        {absolute_rule(dir.path(), AccessMode::Read),
         absolute_rule(dir.path() + "/denied", AccessMode::Deny, MissingPathBehavior::Skip)});

    const auto lower_with_root = [&](const std::string& root) {
        context = PathResolutionContext().with_executable_root(root).value();
        return lower(policy);
    };
    // The trailing slash must be gone from the lowered root.
    const auto lowered = lower_with_root(runtime + "/");
    ASSERT_TRUE(lowered.has_value()) << lowered.error().message();
    EXPECT_EQ(lowered->executable_roots, (Paths{runtime}));

    // The file may be read, so the refusal rests only on its not being a directory.
    const auto not_directory = lower_with_root(file);
    ASSERT_FALSE(not_directory.has_value());
    EXPECT_EQ(not_directory.error().message(),
              "configured executable runtime root is not a directory: \"" + file + "\"");

    // The policy is asked before the disk: a denied root that does not exist is not readable.
    const auto denied = lower_with_root(dir.path() + "/denied/rt");
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().message(), "configured executable runtime root is not readable: \"" +
                                            dir.path() + "/denied/rt\"");

    // Also absent, but inside the readable directory, so this time the policy agrees and the
    // missing path is what gets reported.
    const auto missing = lower_with_root(dir.path() + "/absent");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(),
              "configured executable runtime root is missing: \"" + dir.path() + "/absent\"");
}

TEST_F(Lowering, UnrestrictedAndExternalModes) {
    FilesystemPolicy unrestricted;
    unrestricted.mode = FilesystemMode::Unrestricted;
    unrestricted.protected_relative_paths.clear();
    // An unrestricted plan carries just the flag, with no roots or denials to go with it.
    const MacosFilesystemPlan plan = lower_ok(unrestricted);
    EXPECT_TRUE(plan.unrestricted);
    EXPECT_TRUE(plan.read_roots.empty());
    EXPECT_TRUE(plan.denied_paths.empty());

    // Differs from the accepted policy above in its mode alone, so the refusal can have no other
    // cause.
    FilesystemPolicy external = unrestricted;
    external.mode = FilesystemMode::External;
    const auto refused = lower(external);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "external filesystem ownership is not a local macOS backend mode");
}

TEST_F(Lowering, ScopesMustBeAbsoluteAndFreeOfParentTraversal) {
    // The path could be reduced to /b by its text, but that is wrong when /a is a link to a
    // directory elsewhere, so it is refused and quoted as given.
    const auto refused =
        lower(FilesystemPolicy::restricted({absolute_rule("/a/../b", AccessMode::Read)}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "macOS filesystem scope is not an absolute normalized path: \"/a/../b\"");
}

}  // namespace
