// Tests of judging created names against a profile's denials.
#include "name_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using halvern_sandbox_exec::NameRules;
using halvern_sandbox_exec::PathPattern;
using halvern_sandbox_exec::ProfileRules;

// .git denied by its path, *.key denied in /w/vault (the pattern's fixed directory), *.pem at
// any depth of /w (told by the last name alone), the workspace's docs read-only.
NameRules rules() {
    ProfileRules profile;
    profile.hidden_paths = {"/w/.git"};
    profile.read_only_paths = {"/w/docs"};
    profile.hidden_patterns = {PathPattern::parse("^/w/vault/[^/]*\\.key$").value(),
                               PathPattern::parse("^/w/(.*/)?[^/]*\\.pem$").value()};
    return NameRules(profile);
}

TEST(NameRules, DeniesWhatAPathOrPatternCoversAndNothingElse) {
    const NameRules names = rules();
    struct Case {
        const char* path;
        bool denied;
    };
    const Case cases[] = {
        {"/w/.git", true},
        {"/w/.git/config", true},
        {"/w/.gitignore", false},
        {"/w/docs/new", true},
        {"/w/docsx", false},
        {"/w/vault/id.key", true},
        {"/w/vault/sub/id.key", false},
        {"/w/id.key", false},
        {"/w/vault", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(names.denies(c.path), c.denied) << c.path;
    }
}

// An object is judged by its /proc link's text, and when that says its name is gone by the
// name before the mark as well; reading is denied only by the rules that deny it.
TEST(NameRules, JudgesAnObjectByTheNameItHasOrHad) {
    const NameRules names = rules();
    struct Case {
        const char* name;
        bool write_denied;
        bool read_denied;
    };
    const Case cases[] = {
        {"/w/during.pem", true, true},
        {"/w/during.pem (deleted)", true, true},
        {"/w/sub/id.pem (deleted)", true, true},
        {"/w/.git/config (deleted)", true, true},
        {"/w/docs/readme (deleted)", true, false},
        {"/w/notes.txt (deleted)", false, false},
        {"/w/notes.txt", false, false},
        // Only the mark at the end is taken off, and only once: the name had it in it.
        {"/w/x.pem (deleted) (deleted)", false, false},
        {"/w/x (deleted).txt", false, false},
        {"/w/x.pem(deleted)", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(names.denies_object(c.name, false), c.write_denied) << c.name;
        EXPECT_EQ(names.denies_object(c.name, true), c.read_denied) << c.name;
    }
}

// A link made on the way to a denied path, or at or above a pattern's fixed directory, would
// lead the names the host makes there later elsewhere; one anywhere else leads none of them.
TEST(NameRules, TellsWhereALinkWouldLeadDeniedNamesAway) {
    const NameRules names = rules();
    struct Case {
        const char* path;
        bool leads;
    };
    const Case cases[] = {
        {"/w", true},         {"/w/vault", true},        {"/", true},
        {"/w/.git", false},  // the denied name itself, which is refused as such
        {"/w/sub", false},   // *.pem matches below any directory by the last name alone
        {"/w/vaultx", false}, {"/w/vault/inner", false}, {"/elsewhere", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(names.leads_to_denials(c.path), c.leads) << c.path;
    }
}

// A rule reaches a tree where it could deny a name made inside it.
TEST(NameRules, ReachesTheTreesWhereARuleCouldDenyAName) {
    const NameRules names = rules();
    EXPECT_TRUE(names.reaches_any({"/w/vault"}));
    EXPECT_TRUE(names.reaches_any({"/"}));
    EXPECT_FALSE(names.reaches_any({"/elsewhere"}));
}

// A directory move may take no name out from under a denial, whatever names the tree holds: a
// denied path below the source stays behind its rule, a pattern that matches less below the
// destination lets its names go; a move that keeps every pattern's matches and holds no denied
// path goes, as does one whose names gain denials (judged apart, name by name).
TEST(NameRules, KeepsEveryDenialBelowAMovedDirectory) {
    ProfileRules profile;
    profile.hidden_paths = {"/w/.git", "/w/sub/conf"};
    profile.read_only_paths = {"/w/docs/locked"};
    profile.hidden_patterns = {PathPattern::parse("^/w/(.*/)?secrets/.*$").value()};
    profile.read_only_patterns = {PathPattern::parse("^/w/(.*/)?[^/]*\\.lock$").value()};
    const NameRules names(profile);
    struct Case {
        const char* source;
        const char* destination;
        bool kept;
    };
    const Case cases[] = {
        {"/w/a", "/w/b", true},
        {"/w/a", "/w/deep/er/b", true},
        {"/w/pub", "/w/secrets", true},
        {"/w/secrets", "/w/pub", false},
        {"/w/x/secrets", "/w/y/secrets", true},
        {"/w/sub", "/w/sub2", false},
        {"/w/sub/other", "/w/sub/moved", true},
        {"/w/docs", "/w/papers", false},
        {"/w/a", "/elsewhere/a", false},  // a.lock and secrets below would leave their rules
        {"/elsewhere/a", "/elsewhere/b", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(names.keeps_denials_below(c.source, c.destination), c.kept)
            << c.source << " -> " << c.destination;
    }
}

// A moved name counts only when it comes under a denial it was not under: of writing or of
// reading, judged apart. A nested repository's `.git` or a `secrets` tree is denied at both
// places; a name taken out from under a rule gains nothing.
TEST(NameRules, CountsOnlyTheDenialsAMovedNameGains) {
    ProfileRules profile;
    profile.read_only_paths = {"/w/docs"};
    profile.hidden_patterns = {PathPattern::parse("^/w/(.*/)?\\.git/.*$").value(),
                               PathPattern::parse("^/w/(.*/)?secrets/.*$").value()};
    const NameRules names(profile);
    struct Case {
        const char* from;
        const char* to;
        bool gains;
    };
    const Case cases[] = {
        {"/w/vendor/.git/config", "/w/third_party/.git/config", false},
        {"/w/a/secrets/token", "/w/archive/a/secrets/token", false},
        {"/w/a/plain.txt", "/w/b/plain.txt", false},
        {"/w/a/token", "/w/b/secrets/token", true},
        {"/w/a/notes", "/w/docs/notes", true},
        {"/w/docs/notes", "/w/secrets/notes", true},   // reading newly denied
        {"/w/secrets/notes", "/w/docs/notes", false},  // still not writable, now readable
        {"/w/docs/notes", "/w/a/notes", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(names.denies_more(c.from, c.to), c.gains) << c.from << " -> " << c.to;
    }
}

}  // namespace

// The mounts of one filesystem whose directories lie one within the other show the same files in
// two places, each the alias of the other; mounts of other filesystems and a mount's own place
// give none.
TEST(MountAliases, PairEveryTwoPlacesThatShowTheSameFiles) {
    using halvern_sandbox_exec::MountAlias;
    using halvern_sandbox_exec::MountEntry;
    const std::vector<MountEntry> mounts = {
        {"8:1", "/", "/"},
        {"8:1", "/data/home", "/home"},    // /home bound from /data/home
        {"0:40", "/", "/home/u/w/cache"},  // a tmpfs of its own
        {"0:40", "/", "/mnt/copy/cache"},  // the same tmpfs again, as a recursive bind copies it
        {"8:1", "/", "/"},                 // a copy over the first: the same place
        {"0:41", "/", "/proc"},
    };
    const std::vector<MountAlias> aliases = halvern_sandbox_exec::mount_aliases(mounts);
    const std::vector<MountAlias> expected = {
        {"/data/home", "/home"},
        {"/home", "/data/home"},
        {"/mnt/copy/cache", "/home/u/w/cache"},
        {"/home/u/w/cache", "/mnt/copy/cache"},
    };
    EXPECT_EQ(aliases.size(), expected.size());
    for (const MountAlias& alias : expected) {
        EXPECT_NE(std::ranges::find(aliases, alias), aliases.end())
            << alias.seen << " -> " << alias.stands_for;
    }
}

// Through an alias a name is denied as the name it shows is, for reading, writing, creating and
// moving alike; aliases that lead where no rule reaches are not kept.
TEST(NameRules, JudgesANameSeenThroughAnAliasAsTheNameItShows) {
    NameRules names = rules();
    names.see_through({{"/data/w", "/w"}, {"/w", "/data/w"}, {"/elsewhere", "/unrelated"}});
    ASSERT_EQ(names.aliases().size(), 1U);
    EXPECT_TRUE(names.denies("/data/w/.git/config"));
    EXPECT_TRUE(names.denies("/data/w/vault/id.key"));
    EXPECT_TRUE(names.denies_reading("/data/w/deep/id.pem"));
    EXPECT_TRUE(names.denies_object("/data/w/.git/HEAD (deleted)", true));
    EXPECT_FALSE(names.denies("/data/w/notes.txt"));
    EXPECT_FALSE(names.denies("/data/wx/.git/config"));
    // A directory that holds a denied name through the alias cannot leave with it.
    EXPECT_FALSE(names.keeps_denials_below("/data/w", "/data/moved"));
    EXPECT_TRUE(names.denies_more("/data/w/x.txt", "/data/w/x.pem"));
    EXPECT_TRUE(names.reaches_any({"/data"}));
}
