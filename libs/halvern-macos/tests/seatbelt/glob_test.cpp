// Tests of the glob translation into Seatbelt regular expressions.
#include "halvern_macos/seatbelt/glob.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using halvern_macos::seatbelt::escape_regex_literal;
using halvern_macos::seatbelt::glob_to_seatbelt_regex_with_descendants;

struct Translation {
    std::string glob;
    bool descendants;
    std::string regex;
    std::vector<std::string> matches;
    std::vector<std::string> rejects;
};

TEST(SeatbeltGlob, TranslatesAndMatches) {
    const std::vector<Translation> cases = {
        {"/w/*.log",
         true,
         R"(^/w/[^/]*\.log$)",
         {"/w/a.log", "/w/.log"},
         {"/w/a/b.log", "/w/alog"}},
        {"/w/file.txt",
         true,
         R"(^/w/file\.txt(/.*)?$)",
         {"/w/file.txt", "/w/file.txt/x/y"},
         {"/w/fileXtxt", "/w/file.txtx"}},
        {"/w/file.txt", false, R"(^/w/file\.txt$)", {"/w/file.txt"}, {"/w/file.txt/x"}},
        {"/Users/a/p/**/secret",
         true,
         R"(^/Users/a/p/(.*/)?secret$)",
         {"/Users/a/p/secret", "/Users/a/p/x/y/secret"},
         {"/Users/a/p/xsecret"}},
        {"/a/**", true, R"(^/a/.*$)", {"/a/", "/a/b/c"}, {"/a", "/ab"}},
        {"/a/{b,c}/d", true, R"(^/a/(b|c)/d$)", {"/a/b/d", "/a/c/d"}, {"/a/e/d", "/a/bc/d"}},
        {"/a/{**,b}", true, R"(^/a/(.*|b)$)", {"/a/b", "/a/x/y"}, {"/b"}},
        {"/a/[!x]y?", true, R"(^/a/[^x]y[^/]$)", {"/a/zyq"}, {"/a/xyq", "/a/zy/"}},
        {"/a/[x", true, R"(^/a/\[x$)", {"/a/[x"}, {"/a/x"}},
        {"/a/x**y", true, R"(^/a/x[^/]*y$)", {"/a/xy", "/a/xzzy"}, {"/a/x/y"}},
        {"/", false, R"(^/$)", {"/"}, {"/a"}},
        // A double star that is not a whole segment, and three stars, act as one star.
        {"/a/**x", true, R"(^/a/[^/]*x$)", {"/a/zx"}, {"/a/b/x"}},
        {"/a/***/x", true, R"(^/a/[^/]*/x$)", {"/a/b/x"}, {"/a/b/c/x"}},
        {"/a/**b/", true, R"(^/a/[^/]*b/$)", {"/a/cb/"}, {}},
        // Classes: a leading "]" is a member, an unclosed negated class is literal text.
        {"/a/[]]", true, R"(^/a/[\]](/.*)?$)", {"/a/]", "/a/]/x"}, {"/a/x"}},
        {"/a/[!]", true, R"(^/a/\[!\]$)", {"/a/[!]"}, {}},
        {"/a/[a-]", true, R"(^/a/[a-]$)", {"/a/a", "/a/-"}, {"/a/b"}},
        {"/a/[a-c-e]", true, R"(^/a/[a-e]$)", {"/a/d"}, {"/a/f", "/a/-"}},
        {"/a/[^a]", true, R"(^/a/[^a]$)", {"/a/b"}, {"/a/a"}},
        {"/a/[\\^]", true, R"(^/a/[\\\^]$)", {"/a/\\", "/a/^"}, {"/a/a"}},
        {"/a/[", true, R"(^/a/\[$)", {"/a/["}, {}},
        {"/a/[b", true, R"(^/a/\[b$)", {"/a/[b"}, {}},
        // Braces: empty alternatives vanish, an unclosed brace is literal text, nesting works.
        {"/a/{x,}", true, R"(^/a/x$)", {"/a/x"}, {"/a/"}},
        {"/a/{}", true, R"(^/a/$)", {"/a/"}, {"/a/x"}},
        {"/a/{,}", true, R"(^/a/$)", {"/a/"}, {}},
        {"/a/{x", true, R"(^/a/\{x$)", {"/a/{x"}, {"/a/x"}},
        {"/a/{b,{c,d}e}", true, R"(^/a/(b|(c|d)e)$)", {"/a/b", "/a/ce", "/a/de"}, {"/a/e"}},
        {"/a/{b,c", true, R"(^/a/\{b,c$)", {"/a/{b,c"}, {}},
        {"/a/{*.c,*.h}", true, R"(^/a/([^/]*\.c|[^/]*\.h)$)", {"/a/x.c", "/a/y.h"}, {"/a/x.o"}},
        // A lone "]" or "}" is literal and keeps the descendants suffix only for "]".
        {"/a/b]", true, R"(^/a/b\](/.*)?$)", {"/a/b]", "/a/b]/c"}, {"/a/b"}},
        {"/a/b}", true, R"(^/a/b\}$)", {"/a/b}"}, {"/a/b}/c"}},
        // A name written as a literal glob (each glob character a class of its one member)
        // still names one path, and covers what lies below it.
        {"/w/ws[[]1[]]",
         true,
         R"(^/w/ws[\[]1[\]](/.*)?$)",
         {"/w/ws[1]", "/w/ws[1]/x"},
         {"/w/ws1", "/w/ws[1]x"}},
        {"/w/[{]a,b[}][*][?]/**/*.pem",
         true,
         R"(^/w/[{]a,b[}][*][?]/(.*/)?[^/]*\.pem$)",
         {"/w/{a,b}*?/k.pem", "/w/{a,b}*?/s/k.pem"},
         {"/w/a/k.pem", "/w/{a,b}xy/k.pem"}},
        {"/w/[x]", true, R"(^/w/[x]$)", {"/w/x"}, {"/w/x/y"}},
        // Literal escaping, a comma outside braces, and the backslash as an ordinary character.
        {"/a/$(+.^|)", false, R"(^/a/\$\(\+\.\^\|\)$)", {"/a/$(+.^|)"}, {}},
        {"/a,b\\c", false, R"(^/a,b\\c$)", {"/a,b\\c"}, {}},
        {"/d\xc3\xa9j\xc3\xa0/?",
         true,
         "^/d\xc3\xa9j\xc3\xa0/[^/]$",
         {"/d\xc3\xa9j\xc3\xa0/x"},
         {}},
    };
    for (const Translation& c : cases) {
        SCOPED_TRACE(c.glob);
        const std::string regex = glob_to_seatbelt_regex_with_descendants(c.glob, c.descendants);
        EXPECT_EQ(regex, c.regex);
        const std::regex compiled(regex, std::regex::ECMAScript);
        for (const std::string& path : c.matches) {
            EXPECT_TRUE(std::regex_match(path, compiled)) << path;
        }
        for (const std::string& path : c.rejects) {
            EXPECT_FALSE(std::regex_match(path, compiled)) << path;
        }
    }
}

TEST(SeatbeltGlob, EscapesOnlyDoubleQuotesForTheProfileLiteral) {
    const std::string regex = glob_to_seatbelt_regex_with_descendants(R"(/a/"q"\)", false);
    EXPECT_EQ(regex, R"(^/a/"q"\\$)");
    EXPECT_EQ(escape_regex_literal(regex), R"(^/a/\"q\"\\$)");
    EXPECT_EQ(escape_regex_literal(""), "");
}

}  // namespace
