// Tests of the filesystem collector: ordering, keys and denials.
#include "halvern_macos/filesystem/collector.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "halvern_sys_testing/temporary_directory.hpp"

namespace {

using halvern_macos::error::MacosFilesystemError;
using halvern_macos::filesystem::FilesystemCollector;
using halvern_macos::filesystem::MacosFilesystemPlan;
using Paths = std::vector<std::string>;

// Finishing consumes the collector, so a test makes its puts and its denial passes before this
// call and leaves the collector alone afterwards.
MacosFilesystemPlan finished(FilesystemCollector& collector) {
    return std::move(collector).finish();
}

TEST(FilesystemCollector, FinishSortsByPathKeyAndKeepsTheFirstSpelling) {
    FilesystemCollector collector;
    collector.put_readable("/b");
    collector.put_writable("/a/x");
    // A writable path is a read root as well, so /a/x reaches the read roots twice and must come
    // out once.
    collector.put_readable("/a/x");
    collector.put_readable("/a");
    collector.put_denied("/c");
    collector.put_write_denied("/a/x/ro");
    collector.put_denied("/a/x/y");
    const MacosFilesystemPlan plan = finished(collector);
    EXPECT_EQ(plan.read_roots, (Paths{"/a", "/a/x", "/b"}));
    EXPECT_EQ(plan.write_roots, (Paths{"/a/x"}));
    // These were put in as /c and then /a/x/y, so the expected order comes from sorting and not
    // from insertion.
    EXPECT_EQ(plan.denied_paths, (Paths{"/a/x/y", "/c"}));
    EXPECT_EQ(plan.write_denied_paths, (Paths{"/a/x/ro"}));
    EXPECT_TRUE(plan.executable_roots.empty());
    EXPECT_FALSE(plan.unrestricted);
}

TEST(FilesystemCollector, ProtectedPathsAreDeniedDirectlyAndAtAnyDepth) {
    FilesystemCollector collector;
    collector.put_writable("/w");
    collector.put_writable("/x");
    collector.put_readable("/r");
    collector.add_protected_paths({".git"});
    // The second call repeats .git, which must not double the results. Two writable roots times
    // two names give four denied paths, and the read-only /r gets none because nothing can be
    // written there through it.
    collector.add_protected_paths({".git", "a/b"});
    ASSERT_TRUE(collector.apply_protected_paths().has_value());
    const MacosFilesystemPlan plan = finished(collector);
    EXPECT_EQ(plan.denied_paths, (Paths{"/w/.git", "/w/a/b", "/x/.git", "/x/a/b"}));
    // Two patterns stand for one name under one root: the entry itself at any depth, and what lies
    // below it.
    EXPECT_EQ(plan.protected_globs,
              (Paths{"/w/**/.git", "/w/**/.git/**", "/w/**/a/b", "/w/**/a/b/**", "/x/**/.git",
                     "/x/**/.git/**", "/x/**/a/b", "/x/**/a/b/**"}));
}

TEST(FilesystemCollector, ProtectedGlobsTakeRootNamesLiterally) {
    FilesystemCollector collector;
    collector.put_writable("/");
    // In a pattern the root's special characters are wrapped in one-character classes, so [
    // becomes [[] and ] becomes []]. The name a[1]*{x}? turns into a[[]1[]][*][{]x[}][?] and
    // matches only itself. The denied path is no pattern and keeps the plain spelling. The root /
    // must join without a doubled slash.
    collector.put_writable("/w/a[1]*{x}?");
    collector.add_protected_paths({".git"});
    ASSERT_TRUE(collector.apply_protected_paths().has_value());
    const MacosFilesystemPlan plan = finished(collector);
    EXPECT_EQ(plan.denied_paths, (Paths{"/.git", "/w/a[1]*{x}?/.git"}));
    EXPECT_EQ(plan.protected_globs,
              (Paths{"/**/.git", "/**/.git/**", "/w/a[[]1[]][*][{]x[}][?]/**/.git",
                     "/w/a[[]1[]][*][{]x[}][?]/**/.git/**"}));
}

TEST(FilesystemCollector, ProtectedPathBelowANonUtf8RootFailsClosed) {
    FilesystemCollector collector;
    // The byte 0xFF can't occur in valid UTF-8, so no pattern text can be built for this root. The
    // whole step must fail, since dropping the root would leave its .git unprotected.
    collector.put_writable("/w/\xff");
    collector.add_protected_paths({".git"});
    const auto applied = collector.apply_protected_paths();
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().kind(), MacosFilesystemError::Kind::GlobRootNotUtf8);
    EXPECT_EQ(applied.error().message(),
              R"(macOS filesystem glob root is not valid UTF-8: "/w/\xFF")");
}

TEST(FilesystemCollector, ReadScopesInsideWritableScopesAreWriteDenied) {
    FilesystemCollector collector;
    collector.put_readable("/w/docs");
    collector.put_writable("/w");
    collector.put_readable("/other");
    collector.put_writable("/w/docs/drafts");
    // Runs after the puts because it compares the finished read and write scopes. /w/docs is
    // readable inside the writable /w and gets denied writes, /other lies in no writable scope and
    // does not, and /w/docs/drafts stays a write root because it was granted writing itself.
    collector.deny_writes_below_read_scopes();
    const MacosFilesystemPlan plan = finished(collector);
    EXPECT_EQ(plan.write_denied_paths, (Paths{"/w/docs"}));
    EXPECT_EQ(plan.read_roots, (Paths{"/other", "/w", "/w/docs", "/w/docs/drafts"}));
    EXPECT_EQ(plan.write_roots, (Paths{"/w", "/w/docs/drafts"}));
}

TEST(FilesystemCollector, DenyGlobsAreNormalisedAndGainTheirCanonicalForm) {
    const halvern_sys::testing::TemporaryDirectory dir;
    const std::string real = dir.path() + "/real";
    const std::string link = dir.path() + "/link";
    std::filesystem::create_directory(real);
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);

    FilesystemCollector collector;
    ASSERT_TRUE(collector.insert_denied_glob(link + "//sub/./*.log/").has_value());
    // A glob without wildcards is all static prefix. It names an existing link here, so the target
    // real is added beside it.
    ASSERT_TRUE(collector.insert_denied_glob(link).has_value());
    ASSERT_TRUE(collector.insert_denied_glob(real + "/**").has_value());
    ASSERT_TRUE(collector.insert_denied_glob(dir.path() + "/missing/*.txt").has_value());
    // With the wildcard in the first component, the static prefix is just the root directory, and
    // the glob gains no second form.
    ASSERT_TRUE(collector.insert_denied_glob("/*.log").has_value());
    // A ] that closes no class is an ordinary character and is kept as written.
    ASSERT_TRUE(collector.insert_denied_glob("/a]b/c").has_value());
    const MacosFilesystemPlan plan = finished(collector);
    // The static prefix of link/sub/*.log is link/sub, which does not exist: no second entry.
    EXPECT_EQ(plan.deny_globs, (Paths{"/*.log", "/a]b/c", dir.path() + "/link",
                                      dir.path() + "/link/sub/*.log", dir.path() + "/missing/*.txt",
                                      dir.path() + "/real", dir.path() + "/real/**"}));
}

TEST(FilesystemCollector, GlobBelowALinkedDirectoryGainsTheTargetForm) {
    const halvern_sys::testing::TemporaryDirectory dir;
    const std::string real = dir.path() + "/real";
    const std::string link = dir.path() + "/link";
    std::filesystem::create_directory(real);
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    FilesystemCollector collector;
    ASSERT_TRUE(collector.insert_denied_glob(link + "/*.log").has_value());
    // Braces begin the pattern part, so only the directory before them is resolved. The rest,
    // {a,b}/x, is carried over unchanged behind the target.
    ASSERT_TRUE(collector.insert_denied_glob(link + "/{a,b}/x").has_value());
    const MacosFilesystemPlan plan = finished(collector);
    EXPECT_EQ(plan.deny_globs,
              (Paths{link + "/*.log", link + "/{a,b}/x", real + "/*.log", real + "/{a,b}/x"}));
}

// A name written as a literal glob is a static prefix like any other: a link whose name holds
// glob characters is followed, and its target's name goes back in literally.
TEST(FilesystemCollector, LiteralNamesResolveAndStayLiteral) {
    const halvern_sys::testing::TemporaryDirectory dir;
    const std::string real = dir.path() + "/r{x}*";
    const std::string link = dir.path() + "/l[1]";
    // The directory a? has to exist in the target, because the glob ending in a[?] is a literal
    // name to its end and resolves only if the whole path is there.
    std::filesystem::create_directories(real + "/a?");
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    // The same names as patterns: l[1] is written l[[]1[]] and r{x}* is written r[{]x[}][*].
    const std::string link_glob = dir.path() + "/l[[]1[]]";
    const std::string real_glob = dir.path() + "/r[{]x[}][*]";
    FilesystemCollector collector;
    ASSERT_TRUE(collector.insert_denied_glob(link_glob + "/**/*.pem").has_value());
    ASSERT_TRUE(collector.insert_denied_glob(link_glob + "/a[?]").has_value());
    // A class of a pattern's own is no name: its prefix stops before it.
    ASSERT_TRUE(collector.insert_denied_glob(link_glob + "[1]/x").has_value());
    const MacosFilesystemPlan plan = finished(collector);
    // Three globs go in and five come out: the first two gain the target's form, while the one
    // with the class [1] stays alone.
    EXPECT_EQ(plan.deny_globs,
              (Paths{link_glob + "/**/*.pem", link_glob + "/a[?]", link_glob + "[1]/x",
                     real_glob + "/**/*.pem", real_glob + "/a[?]"}));
}

}  // namespace
