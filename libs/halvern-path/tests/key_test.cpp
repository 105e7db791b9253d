/*
 * Checks the two kinds of path key: the native one, and the one that follows POSIX or Windows
 * rules by a flag. The tests pin down which spellings fold into one key, which must stay apart,
 * and that equal keys hash alike, as unordered containers require. Others fix the sort order of
 * native keys and the exact components of Windows paths. The last two cover the raw text tests
 * that build no key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "halvern_path/native_key.hpp"
#include "halvern_path/platform_key.hpp"

namespace {

using namespace halvern_path;

TEST(NativePathKey, EqualSpellingsAreOneKey) {
    const NativePathKey a("/tmp/x/");
    const NativePathKey b("/tmp//./x");
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<NativePathKey>{}(a), std::hash<NativePathKey>{}(b));
    // Case and a leading root both count, while a leading "." does not.
    EXPECT_NE(NativePathKey("/A"), NativePathKey("/a"));
    EXPECT_NE(NativePathKey("/a"), NativePathKey("a"));
    EXPECT_EQ(NativePathKey("./a"), NativePathKey("a"));

    // `a` and `b` are equal keys, so three entries leave two in the set.
    const std::unordered_set<NativePathKey> set{a, b, NativePathKey("/tmp/y")};
    EXPECT_EQ(set.size(), 2u);
}

// Sets of selectors hash a path without making its key; both ways must give one value, or
// equal paths would land in different buckets and a repeat would go unnoticed.
TEST(NativePathKey, HashOfThePathIsTheHashOfItsKey) {
    // The inputs include paths with no components, kinds without text and a byte that is not valid
    // UTF-8, since both hashes work on raw bytes.
    for (const char* path :
         {"", "/", "//", ".", "./", "a", "./a/./b/", "/tmp//./x", "../a/..", "/a\xff/b"}) {
        EXPECT_EQ(native::hash_native_path(path), hash_value(NativePathKey(path))) << path;
    }
}

TEST(NativePathKey, OrdersByComponentKindThenBytes) {
    std::vector<std::string> paths = {"a", "/b",    "../a",   "/a/b", "/a",
                                      "/", "/\xff", "/a\xff", "/ab"};
    std::ranges::sort(paths, [](const std::string& x, const std::string& y) {
        return NativePathKey(x) < NativePathKey(y);
    });
    // Root sorts before ParentDir and ParentDir before Name, so "../a" follows the absolute paths
    // and "a" comes last. A path precedes its own extensions, as "/a" does "/a/b". Bytes compare
    // as unsigned, which puts "/ab" before "/a\xff".
    const std::vector<std::string> expected = {"/",  "/a",    "/a/b", "/ab", "/a\xff",
                                               "/b", "/\xff", "../a", "a"};
    EXPECT_EQ(paths, expected);
}

TEST(PlatformPathKey, WindowsSpellingsFold) {
    // Each pair must give equal keys and equal hashes. They vary case, separators, verbatim and
    // device prefixes, "." pieces and a trailing separator. In the last pair a non-ASCII letter
    // differs in case, which lower-casing ASCII alone would not fold.
    const struct {
        std::string a;
        std::string b;
    } equal[] = {
        {"C:\\Users\\Me", "c:/users/me/"},
        {"C:\\Users\\Me", "\\\\?\\C:\\Users\\me"},
        {"\\\\Server\\Share\\x", "\\\\?\\UNC\\server\\share\\x"},
        {"\\\\Server\\Share\\x", "//./unc/SERVER/share/x"},
        {"\\x", "x"},
        {"C:\\A", "c:/a"},
        {"C:\\a\\.\\b", "c:\\a\\b\\"},
        {"C:\\\xc3\x84rger", "c:\\\xc3\xa4rger"},
    };
    for (const auto& c : equal) {
        EXPECT_EQ(PlatformPathKey(c.a, true), PlatformPathKey(c.b, true)) << c.a << " vs " << c.b;
        EXPECT_EQ(hash_value(PlatformPathKey(c.a, true)), hash_value(PlatformPathKey(c.b, true)));
    }

    using Kind = PlatformComponentKey::Kind;
    // The prefix comes before the root for a drive; for the network path below, the root comes
    // first.
    const std::vector<PlatformComponentKey> drive = {
        {Kind::Prefix, "c:"}, {Kind::Root, ""}, {Kind::Name, "users"}, {Kind::Name, "me"}};
    EXPECT_EQ(PlatformPathKey("C:\\Users\\Me", true).components(), drive);
    const std::vector<PlatformComponentKey> unc = {{Kind::Root, ""},
                                                   {Kind::Prefix, "unc"},
                                                   {Kind::Name, "server"},
                                                   {Kind::Name, "share"},
                                                   {Kind::Name, "x"}};
    EXPECT_EQ(PlatformPathKey("\\\\Server\\Share\\x", true).components(), unc);
    // A bare drive is a prefix without a root; "C:x" is a plain name.
    EXPECT_EQ(PlatformPathKey("C:\\x\\..\\..", true).components().size(), 5u);
    EXPECT_EQ(PlatformPathKey("C:", true).components(),
              (std::vector<PlatformComponentKey>{{Kind::Prefix, "c:"}}));
    // Without a separator after the colon the first piece is three characters long, so it is no
    // drive and is only lower-cased as a name.
    EXPECT_EQ(PlatformPathKey("C:x", true).components()[0],
              (PlatformComponentKey{Kind::Name, "c:x"}));
    // The device prefix is stripped first, which lets "C:" be read as the drive; the second "C:"
    // is then dropped because a prefix is already present.
    EXPECT_EQ(PlatformPathKey("//./C:/x/C:", true).components(),
              (std::vector<PlatformComponentKey>{
                  {Kind::Prefix, "c:"}, {Kind::Root, ""}, {Kind::Name, "x"}}));
    EXPECT_EQ(PlatformPathKey("C:/x", true).components().size(), 3u);
    EXPECT_NE(PlatformPathKey("C:\\x", true), PlatformPathKey("C:x", true));
    // ".." is kept as a component and does not cancel the "a" before it.
    EXPECT_EQ(PlatformPathKey("a\\..\\b", true).components()[1].kind, Kind::ParentDir);
}

TEST(PlatformPathKey, PosixKeepsCaseAndFlagsNeverMix) {
    EXPECT_NE(PlatformPathKey("/A", false), PlatformPathKey("/a", false));
    EXPECT_EQ(PlatformPathKey("/a//./b/", false), PlatformPathKey("/a/b", false));
    // Under POSIX rules a backslash is an ordinary character, so the first text is one name and
    // the second is two.
    EXPECT_NE(PlatformPathKey("a\\b", false), PlatformPathKey("a/b", false));
    EXPECT_NE(PlatformPathKey("/a", false), PlatformPathKey("/a", true));
    // Both sides have the same single component "a", so here the flag alone keeps the keys apart.
    // In the line above the components differ as well, since Windows rules give "/a" no Root.
    EXPECT_NE(PlatformPathKey("a", false), PlatformPathKey("a", true));
}

TEST(PlatformPathKey, AbsoluteText) {
    // The same text can change its answer with the flag: "C:\\x" is absolute only under Windows
    // rules, "/x" only under POSIX rules. Two leading separators are enough for Windows even with
    // nothing after them.
    const struct {
        std::string text;
        bool windows;
        bool expected;
    } cases[] = {
        {"/x", false, true},     {"", false, false},      {"x", false, false},
        {"C:\\x", false, false}, {"C:\\x", true, true},   {"c:/x", true, true},
        {"/x", true, false},     {"\\x", true, false},    {"C:", true, false},
        {"C:x", true, false},    {"\\\\srv", true, true}, {"//srv", true, true},
        {"1:\\x", true, false},  {"/", true, false},      {"\\\\", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_absolute_text(c.text, c.windows), c.expected) << c.text << " " << c.windows;
    }
}

TEST(PlatformPathKey, ParentTraversalText) {
    // Only a piece that is exactly ".." counts, so "..b", "..." and " .." do not. The backslash
    // row appears under both flags because it splits the text only under Windows rules.
    const struct {
        std::string text;
        bool windows;
        bool expected;
    } cases[] = {
        {"a/../b", false, true}, {"..", false, true},        {"a/..b", false, false},
        {"...", false, false},   {"a\\..\\b", false, false}, {"a\\..\\b", true, true},
        {"a/..", true, true},    {"a/ ..", false, false},    {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(contains_parent_traversal_text(c.text, c.windows), c.expected) << c.text;
    }
}

}  // namespace
