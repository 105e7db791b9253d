/*
 * Checks the text form of the permission store from both directions. A fixed JSON text and a
 * StoreDocument built in code describe the same single grant, so writing is tested by comparing
 * text and parsing by comparing documents. Variants for the refusal and tolerance tests are made
 * by substituting a piece of that text, which ties the expected line and column numbers to its
 * exact layout. Only the layout test goes through a file on disk; the others work on strings in
 * memory.
 */
#include "halvern_permissions/store_document.hpp"

#include <gtest/gtest.h>

#include <string>

#include "files.hpp"
#include "fixtures.hpp"
#include "halvern_permissions/store_file.hpp"

namespace {

using namespace halvern_permissions;
using namespace halvern_permissions::testing;

// Serves as both the grant's key and its request digest, because the parser refuses a grant whose
// two values differ.
constexpr const char* made_up_id =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Compared byte for byte, so the two-space indentation, the field order, the empty lists written
// as [] and the absence of a final newline all matter. Moving a line or changing its indentation
// also shifts the positions expected in the refusal cases.
constexpr const char* one_grant_store = R"({
  "schema_version": 2,
  "grants": {
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff": {
      "request_digest": "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
      "tool_id": "halvern-python",
      "tool_version": "0.6.0",
      "manifest_digest": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      "config_digest": "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210",
      "platform": "macos",
      "architecture": "x86_64",
      "approved": {
        "filesystem": [
          {
            "operation": "read",
            "path": "/Users/dev/project"
          }
        ],
        "network": [],
        "child_processes": []
      },
      "scope": "persistent",
      "expires_at": null,
      "issued_at": 1700000000
    }
  }
})";

constexpr const char* empty_store = "{\n  \"schema_version\": 2,\n  \"grants\": {}\n}";

// Must stay equal, field by field, to the grant in one_grant_store; the two digests that come from
// the fixtures have to match the literals there. Tests that need a different grant change their
// own copy.
StoredGrant example_record() {
    return StoredGrant{
        .request_digest = made_up_id,
        .tool_id = "halvern-python",
        .tool_version = "0.6.0",
        .manifest_digest = manifest_digest,
        .config_digest = config_digest,
        .platform = PlatformId::Macos,
        .architecture = "x86_64",
        .approved =
            PermissionSet().with_filesystem(fs(FilesystemOperation::Read, "/Users/dev/project")),
        .scope = PermissionScope::Persistent,
        .expires_at = std::nullopt,
        .issued_at = 1700000000,
    };
}

StoreDocument example_document() {
    StoreDocument document;
    document.grants.emplace(made_up_id, example_record());
    return document;
}

TEST(StoreDocument, WritesTheFileLayoutExactly) {
    TemporaryDirectory dir;
    const auto path = dir.join("grants.json");
    ASSERT_TRUE(write_document(path, example_document()).has_value());
    EXPECT_EQ(read_file(path), one_grant_store);
    // Written over the longer one-grant file, so any bytes left from the first write would show up
    // in the comparison.
    ASSERT_TRUE(write_document(path, StoreDocument{}).has_value());
    EXPECT_EQ(read_file(path), empty_store);
}

TEST(StoreDocument, ReadsBackWhatItWrites) {
    const auto parsed = parse_store_document(one_grant_store);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(*parsed, example_document());
    EXPECT_EQ(store_document_text(*parsed), one_grant_store);

    auto record = example_record();
    // The largest 64-bit unsigned value, 2^64 - 1. A reader that went through a double would round
    // it and break the comparison.
    record.expires_at = 18446744073709551615ULL;
    // Write on /b stands before Read on /a on purpose, so sorting in either direction of the trip
    // would be noticed. The second path holds a tab, a quote, a backslash and a control character,
    // all of which JSON text must escape.
    record.approved = PermissionSet::unchecked(
        {FilesystemCapability::unchecked(FilesystemOperation::Write, "/b"),
         FilesystemCapability::unchecked(FilesystemOperation::Read, "/a\t\"\\\x01")},
        {NetworkCapability::unchecked("example.com")}, {ProcessCapability::unchecked("/bin/sh")});
    StoreDocument document;
    document.grants.emplace(made_up_id, record);
    const auto round_trip = parse_store_document(store_document_text(document));
    ASSERT_TRUE(round_trip.has_value()) << round_trip.error().message();
    EXPECT_EQ(*round_trip, document);  // the stored order is kept, not re-sorted
}

// The example store with one textual substitution.
std::string example_with(std::string_view from, std::string_view to) {
    std::string text = one_grant_store;
    const auto at = text.find(from);
    // Reports the text that was not found; the replace below would then throw std::out_of_range,
    // which alone would not say which substitution had gone stale.
    EXPECT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    return text;
}

// Still 64 hexadecimal digits with the same value, so letter case is the only ground for refusing
// it.
std::string upper_id() {
    std::string id = made_up_id;
    for (auto& c : id) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return id;
}

TEST(StoreDocument, RefusesInvalidDocumentsWithExactMessages) {
    // Ends in a colon and an opening brace so that it matches the grant's key and not the equal
    // request_digest value, which is followed by a comma.
    const std::string key_line = std::string("\"") + made_up_id + "\": {";
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {example_with("\"schema_version\": 2", "\"schema_version\": 1"),
         "unsupported permission store schema version 1"},
        {example_with(key_line, "\"" + upper_id() + "\": {"), "invalid grant id"},
        {example_with(key_line, "\"0011\": {"), "invalid grant id"},
        {example_with("\"request_digest\": \"00", "\"request_digest\": \"ff"),
         "invalid permission store: grant key does not match request digest"},
        {example_with("\"tool_id\": \"halvern-python\",",
                      "\"tool_id\": \"halvern-python\", \"tool_id\": \"x\","),
         "invalid permission store: duplicate field \"tool_id\" at line 6 column 36"},
        {std::string(one_grant_store) + "\nx",
         "invalid permission store: trailing characters at line 28 column 1"},
        {example_with("\"issued_at\": 1700000000", "\"issued_at\": 18446744073709551616"),
         "invalid permission store: integer 18446744073709551616 out of range for u64 at line "
         "24 column 20"},
        {example_with("\"issued_at\": 1700000000", "\"issued_at\": 1.0"),
         "invalid permission store: invalid type: number 1.0, expected u64 at line 24 column 20"},
        {example_with("\"schema_version\": 2", "\"schema_version\": 4294967298"),
         "invalid permission store: integer 4294967298 out of range for u32 at line 2 column 21"},
        {example_with("      \"tool_version\": \"0.6.0\",\n", ""),
         "invalid permission store: missing field \"tool_version\" at line 4 column 73"},
        {example_with("\"scope\": \"persistent\"", "\"scope\": \"Persistent\""),
         "invalid permission store: unknown variant \"Persistent\" at line 22 column 16"},
        {"\xEF\xBB\xBF" + std::string(empty_store),
         "invalid permission store: a byte order mark is not allowed at line 1 column 1"},
        {std::string(129, '[') + std::string(129, ']'),
         "invalid permission store: nesting deeper than 128 levels at line 1 column 129"},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_store_document(c.text);
        // Fatal, because the next line asks for an error that a successful parse does not have.
        // The expected message identifies the case.
        ASSERT_FALSE(parsed.has_value()) << c.message;
        EXPECT_EQ(parsed.error().message(), c.message);
    }
}

TEST(StoreDocument, AcceptsTheOtherRecordForms) {
    // In turn: an absent expires_at reads as null, a variant may be an object with a null value,
    // an unknown field is skipped whatever it nests, and a capability may be an array of its
    // values in field order. The multi-line pattern has to repeat the store's indentation exactly
    // to be found.
    const std::string forms[] = {
        example_with("      \"expires_at\": null,\n", ""),
        example_with("\"platform\": \"macos\"", "\"platform\": {\"macos\": null}"),
        example_with("\"operation\": \"read\"", "\"operation\": {\"read\": null}"),
        example_with("\"tool_id\": \"halvern-python\",",
                     "\"tool_id\": \"halvern-python\", \"later\": {\"x\": [1.5, null]},"),
        example_with(R"({
            "operation": "read",
            "path": "/Users/dev/project"
          })",
                     R"(["read", "/Users/dev/project"])"),
    };
    for (const auto& text : forms) {
        const auto parsed = parse_store_document(text);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message() << "\n" << text;
        EXPECT_EQ(*parsed, example_document());
    }
    // A whole record as an array of its eleven values.
    const std::string array_record = std::string(R"({"schema_version":2,"grants":{")") +
                                     made_up_id + R"(":[")" + made_up_id + R"(","t","1",")" +
                                     manifest_digest + R"(",")" + config_digest +
                                     R"(","linux","arm64",[[],[],[]],"persistent",5,6]}})";
    const auto parsed = parse_store_document(array_record);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    const auto& record = parsed->grants.at(made_up_id);
    // Platform, expiry and issue time all differ from the example grant, and 5 and 6 differ from
    // each other, so swapping the last two positions would be caught.
    EXPECT_EQ(record.platform, PlatformId::Linux);
    EXPECT_EQ(record.expires_at, std::optional<std::uint64_t>(5));
    EXPECT_EQ(record.issued_at, 6u);
}

// Repeating a key inside "grants" is accepted, unlike repeating a field inside a record, which is
// refused as a duplicate.
TEST(StoreDocument, ARepeatedGrantKeyKeepsTheLaterRecord) {
    auto later = example_record();
    later.tool_version = "9.9.9";
    StoreDocument only_later;
    only_later.grants.emplace(made_up_id, later);
    std::string later_text = store_document_text(only_later);
    // Put the earlier record's member in front of the later one, inside "grants".
    const std::string earlier_text = store_document_text(example_document());
    // The first match is the grant's key, since the request digest with the same digits comes
    // after it.
    const auto earlier_member_start = earlier_text.find("\"0011");
    // Finds the brace that closes the record, followed by the one that closes "grants". The + 1
    // below takes the record's own brace into the copied member.
    const auto earlier_member_end = earlier_text.rfind("}\n  }");
    const std::string earlier_member =
        earlier_text.substr(earlier_member_start, earlier_member_end - earlier_member_start + 1);
    // Inserted before the existing key, so version 0.6.0 comes first and 9.9.9 second. The comma
    // separates the two members, and the uneven indentation does not matter to JSON.
    later_text.insert(later_text.find("\"0011"), earlier_member + ",\n");
    const auto parsed = parse_store_document(later_text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->grants.at(made_up_id).tool_version, "9.9.9");
}

}  // namespace
