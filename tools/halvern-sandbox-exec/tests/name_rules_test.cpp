// Tests of judging created names against a profile's denials.
#include "name_rules.hpp"

#include <gtest/gtest.h>

namespace {

using halvern_sandbox_exec::NameRules;
using halvern_sandbox_exec::PathPattern;
using halvern_sandbox_exec::ProfileRules;

// .git denied by its path, *.key denied in /w/vault (the pattern's fixed directory), the
// workspace's docs read-only.
NameRules rules() {
    ProfileRules profile;
    profile.hidden_paths = {"/w/.git"};
    profile.read_only_paths = {"/w/docs"};
    profile.hidden_patterns = {PathPattern::parse("^/w/vault/[^/]*\\.key$").value()};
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

// A directory moved into a pattern's fixed directory from outside it, or onto a place a denied
// path lies below, brings names nobody judged; one moved within, or elsewhere, does not.
TEST(NameRules, RefusesOnlyTreesThatWouldBringUnjudgedNamesUnderARule) {
    const NameRules names = rules();
    struct Case {
        const char* source;
        const char* destination;
        bool refused;
    };
    const Case cases[] = {
        {"/w/box", "/w/vault/box", true},    {"/w/box", "/w/vault", true},
        {"/w/vault/a", "/w/vault/b", false}, {"/w/vault/a", "/w/out", false},
        {"/w/box", "/w/sub/box", false},     {"/w/box", "/w", true},
        {"/w/box", "/w/.git", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(names.refuses_tree(c.source, c.destination), c.refused)
            << c.source << " -> " << c.destination;
    }
    EXPECT_TRUE(names.reaches_any({"/w/vault"}));
    EXPECT_TRUE(names.reaches_any({"/"}));
    EXPECT_FALSE(names.reaches_any({"/elsewhere"}));
}

}  // namespace
