// Tests of parsing and matching profile regular expressions.
#include "path_pattern.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "halvern_macos/seatbelt/glob.hpp"

namespace {

using halvern_macos::seatbelt::glob_to_seatbelt_regex_with_descendants;
using halvern_sandbox_exec::PathPattern;

PathPattern parse_ok(const std::string& expression) {
    auto pattern = PathPattern::parse(expression);
    EXPECT_TRUE(pattern) << expression << ": " << pattern.error().message();
    return pattern ? std::move(*pattern) : PathPattern::parse("^/$").value();
}

// Every expression comes from the generator's own glob translation.
TEST(PathPattern, MatchesWhatTheGeneratorsExpressionsSay) {
    struct Case {
        const char* glob;
        bool descendants;
        const char* directory;
        std::vector<std::string> matching;
        std::vector<std::string> other;
    };
    const Case cases[] = {
        {"/w/*.log", true, "/w", {"/w/a.log", "/w/.log"}, {"/w/a/b.log", "/w/a.logx", "/x/a.log"}},
        {"/w/file.txt", true, "/w", {"/w/file.txt", "/w/file.txt/inner"}, {"/w/fileXtxt"}},
        {"/w/file.txt", false, "/w", {"/w/file.txt"}, {"/w/file.txt/inner"}},
        {"/p/**/secret", true, "/p", {"/p/secret", "/p/a/b/secret"}, {"/p/secretx", "/q/secret"}},
        {"/a/**", true, "/a", {"/a/x", "/a/x/y"}, {"/a", "/ab"}},
        {"/a/{b,c}/d", true, "/a", {"/a/b/d", "/a/c/d"}, {"/a/e/d", "/a/bc/d"}},
        {"/a/[!x]y?", true, "/a", {"/a/zyq", "/a/éyé"}, {"/a/xyq", "/a/zy", "/a/zy/"}},
        {"/a/[x", true, "/a", {"/a/[x"}, {"/a/x"}},
        {"/a/[a-c-e]", true, "/a", {"/a/a", "/a/e", "/a/d"}, {"/a/f", "/a/-"}},
        {"/a/[a-]", true, "/a", {"/a/a", "/a/-"}, {"/a/b"}},
        {"/a/[]]", true, "/a", {"/a/]"}, {"/a/a"}},
        {"/a/$(x)+.^|", true, "/a", {"/a/$(x)+.^|"}, {"/a/$(x)+X^|"}},
        {"/a/back\\slash", true, "/a", {"/a/back\\slash"}, {"/a/backslash"}},
        {"/w/q\"uote", true, "/w", {"/w/q\"uote"}, {"/w/quote"}},
        {"/", false, "/", {"/"}, {"/a"}},
        {"/**/x", true, "/", {"/x", "/a/x"}, {"/ax"}},
        // Names written as literal globs: each class of one member is that character.
        {"/w/ws[[]1[]]/**/*.pem",
         true,
         "/w/ws[1]",
         {"/w/ws[1]/a.pem", "/w/ws[1]/s/a.pem"},
         {"/w/ws1/a.pem", "/w/ws[1]a.pem"}},
        {"/w/[*][?][{]a,b[}]/x", true, "/w/*?{a,b}", {"/w/*?{a,b}/x"}, {"/w/ab?{a}/x"}},
        {"/w/[x]/y", true, "/w/x", {"/w/x/y"}, {"/w/[x]/y"}},
        {"/w/l\nm/*.pem", true, "/w/l\nm", {"/w/l\nm/a.pem"}, {"/w/l/a.pem", "/w/m/a.pem"}},
    };
    for (const Case& c : cases) {
        const std::string expression =
            glob_to_seatbelt_regex_with_descendants(c.glob, c.descendants);
        SCOPED_TRACE(std::string(c.glob) + " -> " + expression);
        const PathPattern pattern = parse_ok(expression);
        EXPECT_EQ(pattern.directory(), c.directory);
        for (const std::string& path : c.matching) {
            EXPECT_TRUE(pattern.matches(path)) << path;
        }
        for (const std::string& path : c.other) {
            EXPECT_FALSE(pattern.matches(path)) << path;
        }
    }
}

// Only a pattern whose every match is told by the last name, below any depth of its fixed
// directory, needs no second look at a tree moved within that directory.
TEST(PathPattern, KnowsWhenOnlyTheLastNameDecides) {
    struct Case {
        const char* glob;
        bool by_last_name;
    };
    const Case cases[] = {
        {"/w/**/*.pem", true},
        {"/w/**/.git", true},
        {"/**/x", true},
        {"/w/**/[a-c]?", true},
        {"/w/**/{a,b}.key", true},
        {"/w/*.pem", false},
        {"/w/**/secrets/**", false},
        {"/w/**/[!x]y", false},
        {"/w/**/[+-0]", false},
        {"/a/**", false},
        {"/w/**/a/*.pem", false},
        {"/w/file.txt", false},
        {"/w/ws[[]1[]]/**/*.pem", true},
        {"/w/ws[[]1[]]/**/secrets/**", false},
    };
    for (const Case& c : cases) {
        const PathPattern pattern = parse_ok(glob_to_seatbelt_regex_with_descendants(c.glob, true));
        EXPECT_EQ(pattern.matches_by_last_name(), c.by_last_name)
            << c.glob << " -> " << pattern.expression();
    }
}

// A directory move keeps a pattern's matches below it exactly when the automaton, after the
// source and after the destination, can go on alike: every name shown here ("below") matches
// under the source, and under the destination too where the move is said to keep them, while a
// refused move has one that would not.
TEST(PathPattern, TellsFromTwoPathsWhetherAMoveKeepsEveryMatchBelow) {
    struct Case {
        const char* glob;
        const char* from;
        const char* to;
        bool kept;
        std::vector<std::string> below;
    };
    const Case cases[] = {
        {"/w/**/.git", "/w/a", "/w/b", true, {".git", "x/.git"}},
        {"/w/**/.git", "/w/a", "/w/x/y/b", true, {".git", "x/.git"}},
        {"/w/**/.git", "/w/\xff", "/w/b", true, {".git"}},
        {"/w/**/.git", "/w/a", "/elsewhere/a", false, {".git"}},
        {"/w/**/.git", "/elsewhere/a", "/w/a", true, {}},
        {"/w/**/secrets/**", "/w/a", "/w/b/c", true, {"secrets/key", "x/secrets/y/z"}},
        {"/w/**/secrets/**", "/w/secrets", "/w/pub", false, {"key", "sub/key"}},
        {"/w/**/secrets/**", "/w/x/secrets", "/w/y/secrets", true, {"key", "secrets/key"}},
        {"/w/**/secrets/**", "/w/pub", "/w/secrets", true, {"secrets/key"}},
        {"/w/*/secret", "/w/a", "/w/b", true, {"secret"}},
        {"/w/*/secret", "/w/a", "/w/s/b", false, {"secret"}},
        {"/w/vault/*.key", "/w/vault", "/w/v2", false, {"id.key"}},
        {"/w/vault/*.key", "/w/box", "/w/vault/box", true, {}},
        {"/w/file.txt", "/w", "/w2", false, {"file.txt", "file.txt/inner"}},
        {"/**/*.pem", "/", "/", true, {"a.pem", "a/b.pem"}},
        {"/**/*.pem", "/a", "/b/c", true, {"a.pem", "a/b.pem"}},
        {"/w/ws[[]1[]]/**/*.pem", "/w/ws[1]/a", "/w/ws[1]/b/c", true, {"k.pem", "s/k.pem"}},
        {"/w/ws[[]1[]]/**/*.pem", "/w/ws[1]/a", "/w/ws1/a", false, {"k.pem"}},
    };
    for (const Case& c : cases) {
        const PathPattern pattern = parse_ok(glob_to_seatbelt_regex_with_descendants(c.glob, true));
        SCOPED_TRACE(std::string(c.glob) + ": " + c.from + " -> " + c.to);
        EXPECT_EQ(pattern.keeps_matches_below(c.from, c.to), c.kept);
        const auto under = [](std::string directory, const std::string& name) {
            return (directory == "/" ? directory : directory + "/") + name;
        };
        bool lost = false;
        for (const std::string& name : c.below) {
            EXPECT_TRUE(pattern.matches(under(c.from, name))) << name;
            const bool still = pattern.matches(under(c.to, name));
            EXPECT_TRUE(still || !c.kept) << name;
            lost = lost || !still;
        }
        EXPECT_EQ(lost, !c.kept);
    }
}

// A byte that is not UTF-8 is still one character for "?" and "*", so a denial covers it.
TEST(PathPattern, BytesThatAreNotUtf8CountAsCharacters) {
    const PathPattern one = parse_ok(glob_to_seatbelt_regex_with_descendants("/w/?", true));
    EXPECT_TRUE(one.matches("/w/\xff"));
    const PathPattern any = parse_ok(glob_to_seatbelt_regex_with_descendants("/w/*.key", true));
    EXPECT_TRUE(any.matches("/w/\xc3\x28.key"));
    EXPECT_FALSE(any.matches("/w/\xff/x.key"));
}

// A match reads a path past the text every match starts with: a path that stops inside that
// text, or leaves it, matches nothing, and what follows it is read as in the whole path.
TEST(PathPattern, PathsAreReadPastTheTextEveryMatchStartsWith) {
    struct Case {
        const char* expression;
        std::vector<std::string> matching;
        std::vector<std::string> other;
    };
    const Case cases[] = {
        {"^/w/(a|b)/x$", {"/w/a/x", "/w/b/x"}, {"", "/", "/w", "/w/", "/w/c/x", "/v/a/x"}},
        {"^/w/ab$", {"/w/ab"}, {"/w/a", "/w/abc", "/w/ab/"}},
        {"^(/a|/b)/x$", {"/a/x", "/b/x"}, {"/c/x", "/a/y"}},
        {"^/w/Ã©/x$", {"/w/Ã©/x"}, {"/w/e/x", "/w/Ã/x", "/w/Ã©"}},
        {"^/w/[.]git(/.*)?$", {"/w/.git", "/w/.git/HEAD"}, {"/w/xgit", "/w/.gitx"}},
        {"^/w/.*$", {"/w/", "/w/ÿ", "/w/a/b"}, {"/w", "/x/"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        const PathPattern pattern = parse_ok(c.expression);
        for (const std::string& path : c.matching) {
            EXPECT_TRUE(pattern.matches(path)) << path;
        }
        for (const std::string& path : c.other) {
            EXPECT_FALSE(pattern.matches(path)) << path;
        }
    }
}

// A thread keeps what reading takes from one match to the next, whatever the pattern: patterns
// of very different sizes read in turn, each path twice in a row, answer as each does on a
// thread of its own that read nothing before.
TEST(PathPattern, PatternsReadInTurnAnswerAsEachAlone) {
    const std::vector<PathPattern> patterns{
        parse_ok("^/w/x$"),
        parse_ok(glob_to_seatbelt_regex_with_descendants("/w/**/{a,b,c}/[!.]*.pem", true)),
        parse_ok(glob_to_seatbelt_regex_with_descendants("/w/**/.git", true)),
    };
    const std::vector<std::string> paths{"/w/x",         "/w/a/k.pem", "/w/q/b/k.pem", "/w/a/.pem",
                                         "/w/.git/HEAD", "/w/d/.git",  "/v/a/k.pem",   "/w/x/y"};
    const auto alone = [](const PathPattern& pattern, const std::string& path, bool below) {
        bool answer = false;
        std::thread([&] {
            answer = below ? pattern.keeps_matches_below(path, "/w/z") : pattern.matches(path);
        }).join();
        return answer;
    };
    for (int round = 0; round < 2; ++round) {
        for (const std::string& path : paths) {
            for (const PathPattern& pattern : patterns) {
                SCOPED_TRACE(pattern.expression() + " " + path);
                for (int again = 0; again < 2; ++again) {
                    EXPECT_EQ(pattern.matches(path), alone(pattern, path, false));
                    EXPECT_EQ(pattern.keeps_matches_below(path, "/w/z"),
                              alone(pattern, path, true));
                }
            }
        }
    }
}

TEST(PathPattern, RefusesWhatTheGeneratorNeverWrites) {
    const char* const cases[] = {
        "/w/x$",   "^/w/x",     "^/w/(x$",  "^/w/x)$",    "^/w/[x$",    "^/w/[]$",
        "^/w/x+$", "^/w/a*$",   "^/w/\\d$", "^/w/[\\d]$", "^/w/[z-a]$", "^/w/{2}$",
        "^/w/x$$", "^/w/\xff$", "^^/w$",    "^/w/?$",     "^/w/(a)*$",  "^/w/[[]$",
    };
    for (const char* expression : cases) {
        SCOPED_TRACE(expression);
        const auto pattern = PathPattern::parse(expression);
        ASSERT_FALSE(pattern);
        EXPECT_TRUE(pattern.error().message().starts_with("unsupported regular expression "))
            << pattern.error().message();
    }
}

TEST(PathPattern, LongPathsMatchInLinearTime) {
    const PathPattern pattern = parse_ok("^/w/(.*/)?(.*/)?(.*/)?x$");
    std::string path = "/w";
    for (int i = 0; i < 2000; ++i) {
        path += "/a";
    }
    EXPECT_FALSE(pattern.matches(path));
    EXPECT_TRUE(pattern.matches(path + "/x"));
}

}  // namespace
