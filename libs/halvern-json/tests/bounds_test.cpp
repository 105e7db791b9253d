#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvern_json/reader.hpp"
#include "halvern_json/record.hpp"

namespace {

using halvern_json::parse;
using halvern_json::ReadError;
using halvern_json::Type;
using halvern_json::value_budget;

// "[" and `count` copies of `element` separated by ",", then "]".
std::string array_of(std::size_t count, const std::string& element) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
        text += (i == 0 ? "" : ",") + element;
    }
    return text + "]";
}

// A document holds at most value_budget(its size) values, whatever their shape: the densest
// texts are refused where the budget runs out, before they cost a hundred times their size.
TEST(ReaderBounds, ValuesAreBudgetedByTheTextsSize) {
    struct Case {
        const char* element;
        std::size_t width;  // bytes per element, its comma included
    };
    const Case cases[] = {{"0", 2}, {"[]", 3}, {"\"\"", 3}, {"-1", 3}};
    for (const auto& c : cases) {
        // The array itself is one value, each element another.
        std::size_t fits = 1;
        while (fits + 1 <= value_budget(fits * c.width + 1))
            ++fits;
        const auto within = parse(array_of(fits - 1, c.element));
        EXPECT_TRUE(within) << c.element << ": " << (within ? "" : within.error().message());
        const std::string over = array_of(fits, c.element);
        const auto refused = parse(over);
        ASSERT_FALSE(refused) << c.element;
        EXPECT_EQ(refused.error().kind(), ReadError::Kind::TooManyValues) << c.element;
        EXPECT_TRUE(refused.error().message().starts_with(
            "more values than a document of this size may hold at line 1 column "))
            << refused.error().message();
    }
    // Four bytes or more per value never run out; objects count their member values.
    EXPECT_TRUE(parse(array_of(100'000, "null")));
    std::string members = "{";
    for (int i = 0; i < 10000; ++i)
        members += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":true";
    EXPECT_TRUE(parse(members + "}"));
}

TEST(ReaderBounds, ByteArraysAreKeptAsBytesOnlyInTheirCompactForm) {
    struct Case {
        std::string text;
        bool compact;
        std::string bytes;
    };
    const Case cases[] = {
        {"[0]", true, std::string(1, '\0')},
        {"[47,98,255]", true, "/b\xff"},
        {"[1,2,3,4,5,6,7,8,9,10]", true, "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a"},
        {"[]", false, ""},
        {"[1, 2]", false, ""},
        {" [1,2] ", true, "\x01\x02"},
        {"[256]", false, ""},
        {"[1000]", false, ""},
        {"[-1]", false, ""},
        {"[1.0]", false, ""},
        {"[1e2]", false, ""},
        {"[1,\"a\"]", false, ""},
        {"[1,[2]]", false, ""},
    };
    for (const auto& c : cases) {
        const auto value = parse(c.text, {.byte_arrays = true});
        ASSERT_TRUE(value) << c.text << ": " << value.error().message();
        EXPECT_EQ(value->type, Type::Array) << c.text;
        EXPECT_EQ(value->byte_array, c.compact) << c.text;
        if (c.compact) {
            EXPECT_EQ(value->text, c.bytes) << c.text;
            EXPECT_TRUE(value->elements.empty()) << c.text;
        }
        // Without the option nothing is compact.
        EXPECT_FALSE(parse(c.text)->byte_array) << c.text;
    }
    // Nested byte strings are compact inside arrays and objects; what is malformed is refused
    // as it would be without the option.
    const auto nested = parse(R"({"a":[[1,2],[]],"b":[7]})", {.byte_arrays = true});
    ASSERT_TRUE(nested);
    EXPECT_TRUE(nested->members[0].value.elements[0].byte_array);
    EXPECT_FALSE(nested->members[0].value.elements[1].byte_array);
    EXPECT_TRUE(nested->members[1].value.byte_array);
    for (const char* bad : {"[01]", "[1,]", "[1", "[1,2"}) {
        EXPECT_EQ(parse(bad, {.byte_arrays = true}).error().message(), parse(bad).error().message())
            << bad;
    }
    // One value for the whole array: a byte string far past the budget of its elements reads.
    EXPECT_TRUE(parse(array_of(1'000'000, "0"), {.byte_arrays = true}));
}

// Where a reader needs the elements of a byte array, they are the values the text shows, at
// the positions it shows them.
TEST(ReaderBounds, ByteArrayElementsAreThoseOfThePlainReading) {
    const std::string text = "\n  [0,7,42,255,100]";
    const auto compact = parse(text, {.byte_arrays = true});
    const auto plain = parse(text);
    ASSERT_TRUE(compact && plain);
    const auto elements = halvern_json::byte_array_elements(*compact);
    ASSERT_EQ(elements.size(), plain->elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
        EXPECT_EQ(elements[i].type, Type::Number);
        EXPECT_EQ(elements[i].text, plain->elements[i].text);
        EXPECT_EQ(elements[i].position.line, plain->elements[i].position.line);
        EXPECT_EQ(elements[i].position.column, plain->elements[i].position.column);
    }
    // A record written as an array reads from a byte array too, and a generic array read
    // refuses one rather than see it empty.
    static constexpr halvern_json::MemberSpec members[] = {{"a"}, {"b"}};
    const auto pair = parse("[5,0]", {.byte_arrays = true});
    const auto record = halvern_json::Record::read(*pair, members, halvern_json::Mode::Strict);
    ASSERT_TRUE(record);
    EXPECT_EQ(halvern_json::read_u64(*(*record)[0]), 5u);
    EXPECT_EQ(halvern_json::read_bool(*(*record)[1]).error().message(),
              "invalid type: number 0, expected a boolean at line 1 column 4");
    EXPECT_EQ(
        halvern_json::Record::read(*compact, members, halvern_json::Mode::Strict).error().message(),
        "invalid length 5, expected 2 values at line 2 column 3");
    EXPECT_EQ(halvern_json::read_array(*compact).error().message(),
              "invalid type: a byte array, expected an array of values at line 2 column 3");
}

}  // namespace
