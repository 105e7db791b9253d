/*
 * Runs whole TOML documents through parse and checks the value tree, the error message or the
 * spans that come back. Most tests are tables of cases: parsed turns a document into a root value
 * and at walks to the value under test, while parse_error reduces a refused document to its
 * message. Both helpers that expect success throw when they are disappointed, which GoogleTest
 * reports as a failure of the running test.
 */
#include "halvern_toml/parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using halvern_toml::parse;
using halvern_toml::Value;
using halvern_toml::ValueKind;

// Follows a dotted path of keys (no quoting) from the root.
const Value& at(const Value& root, std::string_view path) {
    // The result refers into root, so root has to outlive it; the tests keep it in a local
    // variable for that reason. An empty path gives root itself.
    const Value* node = &root;
    while (!path.empty()) {
        const auto dot = path.find('.');
        // Without a dot, find gives npos and substr takes the whole remainder, which is the last
        // key. "a.y" is looked up as "a" and then "y", after which the path is empty and the loop
        // ends.
        const auto key = path.substr(0, dot);
        const auto* entry = node->find(key);
        if (entry == nullptr)
            throw std::runtime_error("no key " + std::string(key));
        node = &entry->value;
        path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    }
    return *node;
}

// Throws with the parser's message, so a document refused by mistake shows its reason in the test
// output.
Value parsed(std::string_view text) {
    auto result = parse(text);
    if (!result)
        throw std::runtime_error("parse failed: " + result.error().message);
    return std::move(*result);
}

// An accepted document gives "(parsed)", which matches no expected message, so the comparison
// fails with a readable value.
std::string parse_error(std::string_view text) {
    auto result = parse(text);
    return result ? std::string("(parsed)") : result.error().message;
}

TEST(TomlStrings, DecodesEveryNotationAndEscape) {
    struct Case {
        std::string document;
        std::string expected;
    };
    // Raw literals hand their backslashes to the parser unchanged. The text with a NUL needs its
    // length of 8 spelled out, since a plain C string would stop at the NUL. In the last literal
    // case, the opening takes three of four quotes and leaves one as text, and the closing run of
    // five leaves two more.
    const Case cases[] = {
        {R"(v = "a\tb\n\"\\\b\f\r")", "a\tb\n\"\\\b\f\r"},
        {R"(v = "\u00e9\U0001F600")", "\xc3\xa9\xf0\x9f\x98\x80"},
        {R"(v = "nul\u0000kept")", std::string("nul\0kept", 8)},
        {R"(v = 'C:\no\escape')", R"(C:\no\escape)"},
        {"v = \"\"\"\nfirst\nsecond\"\"\"", "first\nsecond"},
        {"v = \"\"\"one \\\n    two\"\"\"", "one two"},
        {"v = \"\"\"a\"\"\"\"\"", "a\"\""},
        {"v = '''\r\nraw\r\nline'''", "raw\nline"},
        {"v = ''''quoted'''''", "'quoted''"},
        {"v = \"\"", ""},
    };
    for (const auto& c : cases) {
        const Value root = parsed(c.document);
        const Value& v = at(root, "v");
        // The kind is asserted first, because the text says nothing useful about a value of
        // another kind; a mismatch ends the test here.
        ASSERT_EQ(v.kind, ValueKind::String) << c.document;
        EXPECT_EQ(v.text, c.expected) << c.document;
    }
}

TEST(TomlIntegers, KeepFullWidthAndSign) {
    struct Case {
        std::string literal;
        bool negative;
        std::string decimal;
        bool overflow;
    };
    // The accepted range runs from -2^127 to 2^128 - 1. The last two cases lie one step beyond
    // each end: they still parse as integers, but with the overflow flag set. "-0" is expected
    // without its sign.
    const Case cases[] = {
        {"0", false, "0", false},
        {"-0", false, "0", false},
        {"+17", false, "17", false},
        {"1_000_000", false, "1000000", false},
        {"-9223372036854775808", true, "-9223372036854775808", false},
        {"18446744073709551615", false, "18446744073709551615", false},
        {"0xFFFF_FFFF_FFFF_FFFF", false, "18446744073709551615", false},
        {"18446744073709551616", false, "18446744073709551616", false},
        {"0o777", false, "511", false},
        {"0b1010", false, "10", false},
        {"0xdead_BEEF", false, "3735928559", false},
        {"340282366920938463463374607431768211455", false,
         "340282366920938463463374607431768211455", false},
        {"-170141183460469231731687303715884105728", true,
         "-170141183460469231731687303715884105728", false},
        {"340282366920938463463374607431768211456", false, "", true},
        {"-170141183460469231731687303715884105729", true, "", true},
    };
    for (const auto& c : cases) {
        const Value root = parsed("v = " + c.literal);
        const Value& v = at(root, "v");
        ASSERT_EQ(v.kind, ValueKind::Integer) << c.literal;
        EXPECT_EQ(v.integer.overflow, c.overflow) << c.literal;
        // An overflowing integer has no digits to compare, so the sign and decimal columns of
        // those cases are not looked at.
        if (!c.overflow) {
            EXPECT_EQ(v.integer.negative, c.negative) << c.literal;
            EXPECT_EQ(v.integer.decimal(), c.decimal) << c.literal;
        }
    }
}

TEST(TomlFloats, ReadAndDisplayWithADecimalPoint) {
    struct Case {
        std::string literal;
        std::string display;
        bool overflow;
    };
    // 1e400 and a written inf display alike, and only float_overflow tells them apart. 5e-400
    // falls to zero without setting the flag.
    const Case cases[] = {
        {"2.0", "2.0", false},   {"1e3", "1000.0", false},
        {"-0.0", "-0.0", false}, {"3.14_15", "3.1415", false},
        {"1E-2", "0.01", false}, {"+inf", "inf", false},
        {"-inf", "-inf", false}, {"nan", "NaN", false},
        {"1e400", "inf", true},  {"5e-400", "0.0", false},
        {"0.1", "0.1", false},   {"6.02e+23", "602000000000000000000000.0", false},
    };
    for (const auto& c : cases) {
        const Value root = parsed("v = " + c.literal);
        const Value& v = at(root, "v");
        ASSERT_EQ(v.kind, ValueKind::Float) << c.literal;
        // Comparing text rather than doubles tells -0.0 from 0.0 and lets the NaN case match, as
        // NaN is not equal to itself.
        EXPECT_EQ(halvern_toml::float_text(v.floating), c.display) << c.literal;
        EXPECT_EQ(v.float_overflow, c.overflow) << c.literal;
    }
}

TEST(TomlDateTimes, KeepTheirKindAndNormalisedText) {
    using K = halvern_toml::DateTimeKind;
    struct Case {
        std::string literal;
        K kind;
        std::string text;
    };
    // Normalising turns a space or a small t into T and a small z into Z, and drops trailing zeros
    // of the fraction: .5000 becomes .5, and .000 goes together with its point. The numeric offset
    // is kept as written. 2024-02-29 is valid because 2024 is a leap year.
    const Case cases[] = {
        {"1979-05-27T07:32:00Z", K::OffsetDateTime, "1979-05-27T07:32:00Z"},
        {"1979-05-27 07:32:00.5000-07:00", K::OffsetDateTime, "1979-05-27T07:32:00.5-07:00"},
        {"1979-05-27t00:32:00.999999z", K::OffsetDateTime, "1979-05-27T00:32:00.999999Z"},
        {"1979-05-27T07:32:00", K::LocalDateTime, "1979-05-27T07:32:00"},
        {"1979-05-27", K::LocalDate, "1979-05-27"},
        {"07:32:00.000", K::LocalTime, "07:32:00"},
        {"2024-02-29", K::LocalDate, "2024-02-29"},
    };
    for (const auto& c : cases) {
        const Value root = parsed("v = " + c.literal);
        const Value& v = at(root, "v");
        ASSERT_EQ(v.kind, ValueKind::DateTime) << c.literal;
        EXPECT_EQ(v.datetime_kind, c.kind) << c.literal;
        EXPECT_EQ(v.text, c.text) << c.literal;
    }
}

TEST(TomlTables, IterateInByteOrderWhateverTheDocumentOrder) {
    // By bytes, B (0x42) comes before a (0x61) and b (0x62), and the two-byte key starting with
    // 0xC3 comes last.
    const Value root = parsed("b = 1\nB = 2\na = 3\n\"\xc3\xa9\" = 4\n");
    std::vector<std::string> keys;
    for (const auto& entry : root.table)
        keys.push_back(entry.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xc3\xa9"}));
}

// Entries are moved into key order after the whole table is read; whatever the order written,
// every key keeps its own value.
TEST(TomlTables, SortEveryWrittenOrderKeepingEachValue) {
    // The sizes 16 and 17 lie on either side of indexed_table_size, so tables with and without a
    // hash index are both sorted.
    for (const std::size_t size : {2u, 3u, 5u, 16u, 17u, 40u}) {
        std::vector<std::size_t> ascending(size);
        for (std::size_t i = 0; i < size; ++i)
            ascending[i] = i;
        std::vector<std::size_t> descending(ascending.rbegin(), ascending.rend());
        // Moves the smallest key to the end: for size 3 the order written is 1, 2, 0.
        std::vector<std::size_t> rotated(ascending.begin() + 1, ascending.end());
        rotated.push_back(0);
        std::vector<std::size_t> odd_first;
        // Odd numbers come first, then even ones: for size 5 the order is 1, 3, 0, 2, 4.
        for (const std::size_t parity : {1u, 0u}) {
            for (std::size_t i = parity; i < size; i += 2)
                odd_first.push_back(i);
        }
        for (const auto& order : {ascending, descending, rotated, odd_first}) {
            std::string document = "[t]\n";
            // Adding 1000 gives each key four digits, so byte order equals number order. Without
            // it k10 would sort before k2 and the index checks below would be wrong.
            for (const std::size_t i : order)
                document += "k" + std::to_string(1000 + i) + " = " + std::to_string(i) + "\n";
            const Value root = parsed(document);
            const Value& t = at(root, "t");
            ASSERT_EQ(t.table.size(), size);
            for (std::size_t i = 0; i < size; ++i) {
                // The entries are read by index rather than with find, so the order itself is
                // checked, and the value shows that it moved along with its key.
                EXPECT_EQ(t.table[i].key, "k" + std::to_string(1000 + i)) << document;
                EXPECT_EQ(t.table[i].value.integer.decimal(), std::to_string(i)) << document;
            }
        }
    }
}

TEST(TomlTables, BuildEveryTableForm) {
    // The order of the headers matters. [a.b] comes before [a], so a exists before its own header
    // opens it, and [list.sub] comes between two [[list]] headers. The table apple is made by a
    // dotted key and then gains a subtable through a header.
    const Value root = parsed(
        "top.dotted = 1\n"
        "[a.b]\n"
        "x = 1\n"
        "[a]\n"
        "y = { inline = true, deep.er = 2 }\n"
        "[[list]]\n"
        "n = 1\n"
        "[list.sub]\n"
        "m = 2\n"
        "[[list]]\n"
        "n = 2\n"
        "[fruit]\n"
        "apple.color = 'red'\n"
        "[fruit.apple.texture]\n"
        "smooth = true\n");
    EXPECT_EQ(at(root, "top.dotted").integer.decimal(), "1");
    EXPECT_EQ(at(root, "a.b.x").integer.decimal(), "1");
    EXPECT_TRUE(at(root, "a.y.inline").boolean);
    EXPECT_EQ(at(root, "a.y.deep.er").integer.decimal(), "2");
    const Value& list = at(root, "list");
    ASSERT_EQ(list.array.size(), 2u);
    // The subtable belongs to the element that was last when [list.sub] was read, which is the
    // first one here.
    EXPECT_EQ(at(list.array[0], "sub.m").integer.decimal(), "2");
    EXPECT_EQ(at(list.array[1], "n").integer.decimal(), "2");
    EXPECT_TRUE(at(root, "fruit.apple.texture.smooth").boolean);
}

TEST(TomlTables, RefuseEveryRedefinitionAsDuplicateKey) {
    // The cases cover a key written twice, plain or quoted, a table opened twice, dotted keys and
    // headers that meet in one table, inline tables extended from outside, and plain tables,
    // arrays and values reopened as another kind. Only the message is compared, so a case does not
    // show which of its lines was refused.
    const char* documents[] = {
        "a = 1\na = 2",
        "a = 1\n\"a\" = 2",
        "[t]\n[t]",
        "[t]\nx = 1\n[t.x]",
        "a.b = 1\n[a]",
        "[x]\na.b = 1\n[x.a]",
        "[a.b]\n[a]\nb.c = 1\n[a.b]",
        "t = { x = 1 }\n[t]",
        "t = { x = 1 }\nt.y = 2",
        "t = { x = 1 }\n[t.sub]",
        "s = [1]\n[[s]]",
        "[[s]]\n[s]",
        "[t]\n[[t]]",
        "t = { a = 1, a = 2 }",
        "t = { a = { x = 1 }, a.y = 2 }",
        "[[arr]]\n[x]\n[arr]",
        "v = 1\n[v.w]",
    };
    for (const char* document : documents) {
        EXPECT_EQ(parse_error(document), "duplicate key") << document;
    }
}

// Small tables and large ones find their keys by different means; a redefinition is refused,
// and a table extended, the same way whatever the size of the table and wherever the key sits.
TEST(TomlTables, FindEveryKeyWhateverTheTableSize) {
    // An index is used once a table grows past 16 keys, so 16 is the last size searched entry by
    // entry and 17 the first to use the index.
    for (const int size : {1, 15, 16, 17, 40}) {
        std::string keys;
        for (int i = 0; i < size; ++i)
            keys += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
        // The first and last keys are the ends of a search; for size 1 they are the same key.
        for (const std::string& key : {std::string("k0"), "k" + std::to_string(size - 1)}) {
            // Each form reaches the existing key by another route: as a plain key, as a dotted
            // key's parent, as a table header and as an array header. The key holds an integer, so
            // none of them may succeed.
            for (const std::string& redefinition :
                 {key + " = 0\n", key + ".x = 0\n", "[t." + key + "]\n", "[[t." + key + "]]\n"}) {
                const std::string document = "[t]\n" + keys + redefinition;
                EXPECT_EQ(parse_error(document), "duplicate key") << document;
            }
        }
        // The added keys take a table of 15 or 16 past the index limit while it is being built, so
        // keys written before the index exists must still be found after it. [t.d.z] also has to
        // find the d made by dotted keys.
        const Value root =
            parsed("[t]\n" + keys + "d.x = 1\nd.y = 2\n[t.e]\n[t.d.z]\n[[t.f]]\n[[t.f]]\n");
        const Value& t = at(root, "t");
        // The three extra entries are d, e and f; d.x and d.y share one entry, and so do the two
        // [[t.f]] headers.
        EXPECT_EQ(t.table.size(), static_cast<std::size_t>(size) + 3) << size;
        for (int i = 0; i < size; ++i)
            EXPECT_EQ(at(t, "k" + std::to_string(i)).integer.decimal(), std::to_string(i));
        EXPECT_EQ(at(t, "d.y").integer.decimal(), "2");
        EXPECT_TRUE(at(t, "d.z").is(ValueKind::Table));
        EXPECT_EQ(at(t, "f").array.size(), 2u);
    }
}

TEST(TomlSyntax, RefusesMalformedDocuments) {
    struct Case {
        std::string document;
        std::string message;
    };
    // The message depends on how far the parser gets. "_1" and ".5" cannot start a value, while
    // "1." and "1e" begin as numbers and fail later. 1979 is not a leap year, hours end at 23, and
    // a time needs its seconds. A trailing comma is refused in an inline table, though arrays
    // accept one.
    const Case cases[] = {
        {"v = 01", "invalid number"},
        {"v = 1__0", "invalid number"},
        {"v = _1", "expected a value"},
        {"v = +0x10", "invalid number"},
        {"v = 1.", "invalid number"},
        {"v = .5", "expected a value"},
        {"v = 1e", "invalid number"},
        {"v = 1979-02-29", "invalid date-time"},
        {"v = 24:00:00", "invalid date-time"},
        {"v = 07:32", "invalid date-time"},
        {"v = \"\\q\"", "invalid escape sequence"},
        {"v = \"\\uD800\"", "unicode escape is not a scalar value"},
        {"v = \"open", "unterminated string"},
        {"v = \"a\nb\"", "newline in a single-line string"},
        {"v = \"\x01\"", "control character in a string"},
        {"v = 1 2", "expected a new line"},
        {"v = 1\rw = 2", "carriage return without line feed"},
        {"v 1", "expected `=` after a key"},
        {"= 1", "expected a key"},
        {"[t", "expected `]` to close a table header"},
        {"v = [1 2]", "expected `,` or `]` in an array"},
        {"v = { a = 1, }", "expected a key"},
        {"v = { a = 1\n}", "expected `,` or `}` in an inline table"},
        {"v = \xff", "invalid UTF-8"},
        {"v = 1 # \x7f", "control character in a comment"},
        {"v =", "expected a value"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error(c.document), c.message) << c.document;
    }
}

TEST(TomlSyntax, AcceptsCrLfLineEnds) {
    // CR LF follows a comment, a header, the opening bracket of an array, an array element with a
    // trailing comma, and a comment after a value, so each of these places has to take the pair as
    // one line end.
    const Value root = parsed("# comment\r\n[t]\r\nv = [\r\n  1,\r\n]\r\nw = 'x' # c\r\n");
    EXPECT_EQ(at(root, "t.v").array.size(), 1u);
    EXPECT_EQ(at(root, "t.w").text, "x");
}

TEST(TomlSyntax, LimitsNesting) {
    // 100 levels stay within the limit of 128 and must parse.
    const std::string ok = "v = " + std::string(100, '[') + std::string(100, ']');
    EXPECT_TRUE(parse(ok).has_value());
    // Deep enough that a parser recursing once per bracket could run out of stack, so the limit
    // has to stop it on the way down.
    const std::string deep = "v = " + std::string(200000, '[') + std::string(200000, ']');
    EXPECT_EQ(parse_error(deep), "nesting deeper than 128 levels");
    std::string long_key = "a";
    // Makes 301 segments. Dotted keys nest tables without any brackets, so the limit has to hold
    // for them in headers and in key-value lines as well.
    for (int i = 0; i < 300; ++i)
        long_key += ".a";
    EXPECT_EQ(parse_error("[" + long_key + "]"), "nesting deeper than 128 levels");
    EXPECT_EQ(parse_error(long_key + " = 1"), "nesting deeper than 128 levels");
    std::string inline_tables = "v = ";
    // The tables are never closed, so the expected message also shows that the depth is checked
    // before the missing end is reached.
    for (int i = 0; i < 200; ++i)
        inline_tables += "{a=";
    EXPECT_EQ(parse_error(inline_tables), "nesting deeper than 128 levels");
}

TEST(TomlSpans, CoverKeysValuesAndHeaders) {
    const std::string text =
        "[profiles.\"my profile\"]\n"  // header: 0..23
        "name = \"x\"\n"
        "list = [1, 2]\n"
        "tbl = { a = 1 }\n"
        "dotted.key = 2\n"
        "[[arr]]\n";
    const Value root = parsed(text);
    // Spans are half open, with end one past the last byte, so cutting the text by them gives back
    // exactly the source they cover.
    auto slice = [&](halvern_toml::Span s) { return text.substr(s.start, s.end - s.start); };
    const auto* profiles = root.find("profiles");
    EXPECT_EQ(slice(profiles->key_span), "profiles");
    EXPECT_EQ(slice(profiles->value.span), "profiles");  // implicit: the segment that made it
    const auto* profile = profiles->value.find("my profile");
    EXPECT_EQ(slice(profile->key_span), "\"my profile\"");
    // A table opened by a header carries the span of the whole header, brackets included, while
    // its key span covers only the segment, with its quotes.
    EXPECT_EQ(slice(profile->value.span), "[profiles.\"my profile\"]");
    EXPECT_EQ(slice(profile->value.find("name")->value.span), "\"x\"");
    EXPECT_EQ(slice(profile->value.find("list")->value.span), "[1, 2]");
    EXPECT_EQ(slice(profile->value.find("tbl")->value.span), "{ a = 1 }");
    // A table made by a dotted key has no header, so its span is the key segment that created it.
    EXPECT_EQ(slice(profile->value.find("dotted")->value.span), "dotted");
    EXPECT_EQ(slice(root.find("arr")->value.array[0].span), "[[arr]]");
}

TEST(TomlSpans, DuplicateKeyPointsAtTheSecondDefinition) {
    const std::string text = "a = 1\n[t]\n[t]\n";
    const auto result = parse(text);
    ASSERT_FALSE(result);
    // The first line takes 6 bytes and the first header 4, so the second header starts at 10 and
    // its key covers 11 to 12. The error marks the key and not the bracket.
    EXPECT_EQ(result.error().span.start, 11u);
    EXPECT_EQ(result.error().span.end, 12u);
}

}  // namespace
