/*
 * Runs tables of byte strings through quote and lossy_utf8, then takes one string through decoding
 * and encoding. The two tables share a row type and several kinds of invalid input, which one
 * function must show byte by byte and the other as replacement characters.
 */
#include "halvern_text/quote.hpp"

#include <gtest/gtest.h>

#include <string>

#include "halvern_text/utf8.hpp"

namespace {

using halvern_text::lossy_utf8;
using halvern_text::quote;

struct QuoteCase {
    std::string input;
    std::string expected;
};

TEST(Quoted, EscapesQuotesBackslashesControlsAndInvalidBytesOnly) {
    // The row with a zero byte passes its length, since a bare literal would end at the zero. The
    // literal before "cher" is split because the hex escape would otherwise take in the "c" as
    // another digit.
    const QuoteCase cases[] = {
        {"", R"("")"},
        {"plain/path", R"("plain/path")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\t\r\n", R"("\t\r\n")"},
        {std::string("a\0b", 3), R"("a\0b")"},
        {"\x1b[0m", R"("\u{1b}[0m")"},
        {"\x7f", R"("\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")"},  // C1 control NEL
        {"it's", R"("it's")"},        // single quote stays
        {"b\xc3\xbc"
         "cher",
         "\"b\xc3\xbc"
         "cher\""},  // printable non-ASCII stays
        {"\xff", R"("\xFF")"},
        {"a\xf0\x9f\x98z", R"("a\xF0\x9F\x98z")"},
        {"\xed\xa0\x80", R"("\xED\xA0\x80")"},  // an encoded surrogate is not UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote(c.input), c.expected) << c.expected;
    }
}

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubpartOnce) {
    // In the last row F4 does not accept 90, so F4 stands alone and each of the three bytes after
    // it is a stray continuation: four replacements.
    const QuoteCase cases[] = {
        {"abc", "abc"},
        {"\xf0\x9f\x98", "\xef\xbf\xbd"},          // truncated 4-byte sequence: one
        {"\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong lead: two
        {"a\xffz", "a\xef\xbf\xbdz"},
        {"\xe2\x82\xac", "\xe2\x82\xac"},  // valid euro sign kept
        {"\xe2\x82", "\xef\xbf\xbd"},
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // > U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.input), c.expected) << quote(c.input);
    }
}

TEST(Utf8, DecodesAndEncodesRoundTrip) {
    // The characters take one, two, three and four bytes, so each branch of append_utf8 runs.
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    const auto decoded = halvern_text::decode_utf8(text);
    // Stops the test here on failure, before the empty optional would be dereferenced.
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, (std::u32string{U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}));
    EXPECT_EQ(halvern_text::encode_utf8(*decoded), text);
    EXPECT_FALSE(halvern_text::decode_utf8("\x80").has_value());
}

}  // namespace
