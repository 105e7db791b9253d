/*
 * Feeds literal JSON texts to parse and checks both outcomes: the exact error message with its
 * line and column, or the value tree with its types, decoded text, member order and positions. The
 * larger tests walk a local table of cases and stream the input into their assertions, so a
 * failure names its row. Messages are compared whole, so rewording an error in the reader means
 * changing the table here. Lines and columns count from 1.
 */
#include "halvern_json/reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using halvern_json::parse;
using halvern_json::Type;

struct ErrorCase {
    std::string input;
    std::string message;
};

TEST(Reader, ReportsEverySyntaxErrorWithLineAndColumn) {
    const ErrorCase cases[] = {
        {"", "unexpected end of input at line 1 column 1"},
        {"  \n ", "unexpected end of input at line 2 column 2"},
        {"\xEF\xBB\xBF{}", "a byte order mark is not allowed at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}\n\n  }", "trailing characters at line 3 column 3"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[1,]", "expected a value at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,}", "key must be a string at line 1 column 8"},
        {"tru", "unexpected end of input at line 1 column 4"},
        {"nul!", "expected a value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "unexpected end of input at line 1 column 2"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "unexpected end of input at line 1 column 3"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e+", "unexpected end of input at line 1 column 4"},
        {"\"abc", "unexpected end of input at line 1 column 5"},
        {"\"a\tb\"", "control character in string at line 1 column 3"},
        {"\"a\nb\"", "control character in string at line 1 column 3"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\ud800\"", "unpaired surrogate in \\u escape at line 1 column 2"},
        {"\"\\udc00\"", "unpaired surrogate in \\u escape at line 1 column 2"},
        {"\"\\ud800\\u0041\"", "unpaired surrogate in \\u escape at line 1 column 2"},
        {"\"a\xff\"", "invalid UTF-8 in string at line 1 column 3"},
        {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
        {"\"\xc3\"", "invalid UTF-8 in string at line 1 column 2"},
        {"{\"\xc3\x28\":1}", "invalid UTF-8 in string at line 1 column 3"},
    };
    for (const auto& c : cases) {
        const auto result = parse(c.input);
        // This must be a fatal check: error() may only be called on a result that holds no value.
        // A failure here ends the test, so the rows after it do not run.
        ASSERT_FALSE(result.has_value()) << c.input;
        EXPECT_EQ(result.error().message(), c.message) << c.input;
    }
}

// The last opening bracket stands at column `depth`, which is why 129 levels are reported at
// column 129.
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(Reader, AcceptsNestingUpTo128Levels) {
    EXPECT_TRUE(parse(nested_arrays(128)).has_value());
    const auto too_deep = parse(nested_arrays(129));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error().message(), "nesting deeper than 128 levels at line 1 column 129");
    // Objects count alike, and a deep input never exhausts the stack.
    std::string objects;
    // The objects are left unclosed and the innermost has no value. The depth error must therefore
    // come at the 129th brace, before the reader can meet the end of the text.
    for (int i = 0; i < 129; ++i) {
        objects += "{\"a\":";
    }
    EXPECT_EQ(parse(objects).error().kind(), halvern_json::ReadError::Kind::DepthLimit);
    EXPECT_EQ(parse(nested_arrays(100000)).error().kind(),
              halvern_json::ReadError::Kind::DepthLimit);
}

TEST(Reader, AllowsOnlyJsonWhiteSpaceAroundTheValue) {
    EXPECT_TRUE(parse(" \t\r\n{} \t\r\n").has_value());
    // Form feed and vertical tab count as white space for C's isspace but not for JSON, and the
    // bytes C2 A0 are a no-break space in UTF-8.
    EXPECT_FALSE(parse("{}\f").has_value());
    EXPECT_FALSE(parse("{}\v").has_value());
    EXPECT_FALSE(parse("\xc2\xa0{}").has_value());
}

TEST(Reader, DecodesStringsExactly) {
    struct Case {
        std::string input;
        std::string decoded;
    };
    // Raw literals hand the backslashes to the parser undecoded. The row with a zero byte gives
    // its length, 3, because a std::string built from a bare literal would stop after the "a". The
    // pair D83D DE00 joins to 0x10000 + (0x3D << 10) + 0x200 = U+1F600, four bytes in UTF-8.
    const Case cases[] = {
        {R"("plain")", "plain"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("a\u0000b")", std::string("a\0b", 3)},
        {R"("\u00e9\u00C9")", "\xc3\xa9\xc3\x89"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {"\"\xf0\x9f\x98\x80 \x7f\"", "\xf0\x9f\x98\x80 \x7f"},
    };
    for (const auto& c : cases) {
        const auto value = parse(c.input);
        ASSERT_TRUE(value.has_value()) << c.input << ": " << value.error().message();
        EXPECT_EQ(value->type, Type::String);
        EXPECT_EQ(value->text, c.decoded) << c.input;
    }
}

TEST(Reader, KeepsMembersInOrderWithPositionsAndRepetitions) {
    const auto value = parse("{\n  \"b\": 1,\n  \"a\": [true, null],\n  \"b\": -2.5e3\n}");
    ASSERT_TRUE(value.has_value());
    // Both "b" members are kept: the reader does not judge repeated keys, and Record::read is what
    // refuses them.
    ASSERT_EQ(value->members.size(), 3u);
    EXPECT_EQ(value->members[0].key, "b");
    EXPECT_EQ(value->members[1].key, "a");
    EXPECT_EQ(value->members[2].key, "b");
    EXPECT_EQ(value->members[2].key_position.line, 4u);
    EXPECT_EQ(value->members[2].key_position.column, 3u);
    EXPECT_EQ(value->members[2].value.text, "-2.5e3");
    EXPECT_EQ(value->members[2].value.position.column, 8u);
    const auto& array = value->members[1].value;
    ASSERT_EQ(array.elements.size(), 2u);
    EXPECT_EQ(array.elements[0].type, Type::Boolean);
    EXPECT_TRUE(array.elements[0].boolean);
    EXPECT_TRUE(array.elements[1].is_null());
}

TEST(Reader, NumbersKeepTheirTextAndKnowWhetherTheyAreIntegers) {
    struct Case {
        std::string input;
        bool integer;
    };
    // The spelling decides, not the value: 1e2 is a hundred but has an exponent, so it is no
    // integer, while 2^64 is one although no 64-bit type holds it. "-0" is excluded too, since an
    // integer type has no negative zero.
    const Case cases[] = {
        {"0", true},    {"-7", true},    {"18446744073709551616", true},
        {"1.0", false}, {"1e2", false},  {"1E2", false},
        {"-0", false},  {"-0.0", false},
    };
    for (const auto& c : cases) {
        const auto value = parse(c.input);
        ASSERT_TRUE(value.has_value()) << c.input;
        EXPECT_EQ(value->text, c.input);
        EXPECT_EQ(value->is_integer(), c.integer) << c.input;
    }
}

}  // namespace
