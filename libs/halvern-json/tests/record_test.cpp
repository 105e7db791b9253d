/*
 * Checks the step after parsing, where a value tree is turned into typed data under fixed rules.
 * Each text is parsed first, then passed to Record::read, to an integer reader or to an
 * enumeration reader, and the result or the whole error message is compared. Where a test follows
 * pointers out of a result, it keeps the parsed value in a local variable for as long as it does
 * so.
 */
#include "halvern_json/record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "halvern_json/reader.hpp"

namespace {

using halvern_json::MemberSpec;
using halvern_json::Mode;
using halvern_json::Record;

// The order here fixes the slots of a Record: x is 0, y is 1, label is 2. The false makes label
// optional, so an object may leave it out. The array form has no names to go by and must give all
// three values, so [1,2] is refused.
constexpr std::array<MemberSpec, 3> point_members{{{"x"}, {"y"}, {"label", false}}};

std::expected<Record, halvern_json::ReadError> read_point(const halvern_json::Value& value,
                                                          Mode mode) {
    return Record::read(value, point_members, mode);
}

struct RecordCase {
    std::string input;
    Mode mode;
    std::string message;  // empty: accepted
};

TEST(Record, AppliesTheMemberRules) {
    // Mode changes only how unknown members are treated in these rows: Strict refuses them,
    // Lenient skips them. A repeated member is refused even in Lenient mode and even when both
    // values are null, at the position of the second key. A missing member has no position of its
    // own, so the record's start is reported, and the first one in spec order is named:
    // {"label":"p"} lacks x and y but reports x.
    const RecordCase cases[] = {
        {R"({"y":2,"x":1})", Mode::Strict, ""},
        {R"({"x":1,"y":2,"label":"p"})", Mode::Strict, ""},
        {R"({"x":1,"y":2,"other":[1,{"z":2}]})", Mode::Lenient, ""},
        {R"({"x":1,"y":2,"other":3})", Mode::Strict,
         R"(unknown field "other" at line 1 column 14)"},
        {R"({"x":1,"y":2,"x":3})", Mode::Lenient, R"(duplicate field "x" at line 1 column 14)"},
        {R"({"x":1,"y":2,"label":null,"label":null})", Mode::Lenient,
         R"(duplicate field "label" at line 1 column 27)"},
        {R"({"label":"p"})", Mode::Lenient, R"(missing field "x" at line 1 column 1)"},
        {R"({"x":1})", Mode::Lenient, R"(missing field "y" at line 1 column 1)"},
        {R"([1,2,"p"])", Mode::Strict, ""},
        {R"([1,2])", Mode::Lenient, "invalid length 2, expected 3 values at line 1 column 1"},
        {R"([1,2,null,4])", Mode::Lenient,
         "invalid length 4, expected 3 values at line 1 column 1"},
        {R"("point")", Mode::Lenient,
         "invalid type: a string, expected a record at line 1 column 1"},
    };
    for (const auto& c : cases) {
        const auto value = halvern_json::parse(c.input);
        ASSERT_TRUE(value.has_value()) << c.input;
        const auto record = read_point(*value, c.mode);
        if (c.message.empty()) {
            EXPECT_TRUE(record.has_value()) << c.input << ": " << record.error().message();
        } else {
            ASSERT_FALSE(record.has_value()) << c.input;
            EXPECT_EQ(record.error().message(), c.message) << c.input;
        }
    }
}

TEST(Record, GivesMemberValuesInSpecOrder) {
    const auto value = halvern_json::parse(R"({"y":2,"x":1,"skip":0})");
    const auto record = read_point(*value, Mode::Lenient);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ((*record)[0]->text, "1");
    EXPECT_EQ((*record)[1]->text, "2");
    // An optional member that is absent leaves a null pointer in its slot, so callers must test it
    // before following it. The unknown "skip" takes no slot.
    EXPECT_EQ((*record)[2], nullptr);
}

struct IntegerCase {
    std::string input;
    std::string u64;  // value as text, or the error message
    std::string u32;
    std::string i32;
};

// Turns success and failure into one string, so a single table column can hold either. T must be a
// type std::to_string accepts; for read_enum it is the index of the name.
template <typename T>
std::string outcome(const std::expected<T, halvern_json::ReadError>& result) {
    return result ? std::to_string(*result) : result.error().message();
}

TEST(Record, ReadsIntegersExactlyAtEachWidth) {
    // The rows sit on the edges of each width: 4294967295 is the largest u32 and one more fails,
    // 18446744073709551616 is one past the largest u64, and -2147483648 is the smallest i32. Two
    // errors are kept apart: an integer that does not fit is out of range, whereas 1.0, 1e2 and -0
    // are of the wrong type at every width, whatever their value.
    const IntegerCase cases[] = {
        {"0", "0", "0", "0"},
        {"4294967295", "4294967295", "4294967295",
         "integer 4294967295 out of range for i32 at line 1 column 1"},
        {"4294967296", "4294967296", "integer 4294967296 out of range for u32 at line 1 column 1",
         "integer 4294967296 out of range for i32 at line 1 column 1"},
        {"18446744073709551615", "18446744073709551615",
         "integer 18446744073709551615 out of range for u32 at line 1 column 1",
         "integer 18446744073709551615 out of range for i32 at line 1 column 1"},
        {"18446744073709551616",
         "integer 18446744073709551616 out of range for u64 at line 1 column 1",
         "integer 18446744073709551616 out of range for u32 at line 1 column 1",
         "integer 18446744073709551616 out of range for i32 at line 1 column 1"},
        {"-2147483648", "integer -2147483648 out of range for u64 at line 1 column 1",
         "integer -2147483648 out of range for u32 at line 1 column 1", "-2147483648"},
        {"1.0", "invalid type: number 1.0, expected u64 at line 1 column 1",
         "invalid type: number 1.0, expected u32 at line 1 column 1",
         "invalid type: number 1.0, expected i32 at line 1 column 1"},
        {"1e2", "invalid type: number 1e2, expected u64 at line 1 column 1",
         "invalid type: number 1e2, expected u32 at line 1 column 1",
         "invalid type: number 1e2, expected i32 at line 1 column 1"},
        {"-0", "invalid type: number -0, expected u64 at line 1 column 1",
         "invalid type: number -0, expected u32 at line 1 column 1",
         "invalid type: number -0, expected i32 at line 1 column 1"},
        {"\"1\"", "invalid type: a string, expected u64 at line 1 column 1",
         "invalid type: a string, expected u32 at line 1 column 1",
         "invalid type: a string, expected i32 at line 1 column 1"},
    };
    for (const auto& c : cases) {
        const auto value = halvern_json::parse(c.input);
        ASSERT_TRUE(value.has_value()) << c.input;
        EXPECT_EQ(outcome(halvern_json::read_u64(*value)), c.u64);
        EXPECT_EQ(outcome(halvern_json::read_u32(*value)), c.u32);
        EXPECT_EQ(outcome(halvern_json::read_i32(*value)), c.i32);
    }
}

// read_enum and read_variant answer with an index into this array, so reordering the names changes
// the results expected below: "Write" is 1 and "Deny" is 2.
constexpr std::array<std::string_view, 3> stages{"Read", "Write", "Deny"};

TEST(Record, ReadsEnumerationsFromANameOrAOneMemberObject) {
    struct Case {
        std::string input;
        std::string outcome;
    };
    // Names match by exact case, so "write" is unknown. The object form is accepted only with a
    // single member, and read_enum also wants its value to be null. Errors point at the part that
    // is wrong: the key for an unknown name, column 2, and the value for a payload that is not
    // null, column 9.
    const Case cases[] = {
        {R"("Write")", "1"},
        {R"({"Deny":null})", "2"},
        {R"("write")", R"(unknown variant "write" at line 1 column 1)"},
        {R"({"Deny":1})", "invalid type: number 1, expected null at line 1 column 9"},
        {R"({"Deny":null,"Read":null})",
         "invalid type: an object, expected a name or an object with one member at line 1 "
         "column 1"},
        {R"({"Other":null})", R"(unknown variant "Other" at line 1 column 2)"},
        {"3",
         "invalid type: number 3, expected a name or an object with one member at line 1 "
         "column 1"},
    };
    for (const auto& c : cases) {
        const auto value = halvern_json::parse(c.input);
        ASSERT_TRUE(value.has_value()) << c.input;
        EXPECT_EQ(outcome(halvern_json::read_enum(*value, stages)), c.outcome) << c.input;
    }
}

// read_variant takes the same two forms as read_enum but hands the member's value back instead of
// insisting on null. A bare name has no payload, which shows as a null pointer that callers must
// check for.
TEST(Record, ReadsAVariantPayload) {
    const auto value = halvern_json::parse(R"({"Write":{"pid":7}})");
    const auto variant = halvern_json::read_variant(*value, stages);
    ASSERT_TRUE(variant.has_value());
    EXPECT_EQ(variant->index, 1u);
    ASSERT_NE(variant->payload, nullptr);
    EXPECT_EQ(variant->payload->members.front().key, "pid");
    // The parsed value is a temporary that is gone after this statement, so the test only compares
    // the payload with null and follows nothing.
    const auto bare = halvern_json::read_variant(*halvern_json::parse(R"("Read")"), stages);
    EXPECT_EQ(bare->payload, nullptr);
}

}  // namespace
