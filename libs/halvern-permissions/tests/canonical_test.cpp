/*
 * Pins the canonical JSON of a permission request and the identifiers derived from it. The shared
 * fixtures build requests, whose serialised text is compared with literal JSON and whose digest
 * must be the SHA-256 of that text. The grant id is the same digest in binary form, so a change in
 * key order, sorting or escaping would alter the ids of existing requests.
 */
#include "halvern_permissions/canonical.hpp"

#include <gtest/gtest.h>

#include <halvern_json/sha256.hpp>

#include "fixtures.hpp"

namespace {

using namespace halvern_permissions;
using namespace halvern_permissions::testing;

// No whitespace, a fixed key order, and an empty network list that is still written. The
// filesystem entries stand in sorted order, not in the order the fixture adds them.
constexpr const char* example_json =
    R"({"tool_id":"halvern-python","tool_version":"0.6.0",)"
    R"("manifest_digest":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
    R"("config_digest":"fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210",)"
    R"("platform":"macos","architecture":"x86_64","capabilities":{"filesystem":[)"
    R"({"operation":"read","path":"/Users/dev/project"},)"
    R"({"operation":"write","path":"/Users/dev/project/out"},)"
    R"({"operation":"map-executable","path":"/usr/bin"}],"network":[],)"
    R"("child_processes":[{"program":"/usr/bin/make"}]}})";

// SHA-256 of the example text, computed independently of this code.
constexpr const char* example_digest =
    "06c756b863a6173c4d32ff203bfbf4a767fc5b8026ffef75543a380b2d7cad35";

TEST(CanonicalJson, MatchesTheExampleByteForByte) {
    const auto request = example_request();
    EXPECT_EQ(request.serialize(), example_json);
    EXPECT_EQ(request.digest(), example_digest);
    // Hashes the literal directly, which tells a wrong expected digest apart from a wrong
    // serialisation.
    EXPECT_EQ(digest_hex(halvern_json::sha256(example_json)), example_digest);
    EXPECT_EQ(request.grant_id().to_hex(), example_digest);
}

TEST(CanonicalJson, DoesNotDependOnInsertionOrder) {
    // Same entries as the fixture in another order: here the child process comes first and the
    // write entry last.
    const auto reversed =
        PermissionSet()
            .with_child_process(program("/usr/bin/make"))
            .with_filesystem(fs(FilesystemOperation::Read, "/Users/dev/project"))
            .with_filesystem(fs(FilesystemOperation::MapExecutable, "/usr/bin"))
            .with_filesystem(fs(FilesystemOperation::Write, "/Users/dev/project/out"));
    EXPECT_EQ(request_with(reversed).serialize(), example_json);
}

TEST(CanonicalJson, WritesEmptyListsAndEscapesPaths) {
    const auto empty = request_with(PermissionSet());
    EXPECT_TRUE(empty.serialize().ends_with(
        R"("capabilities":{"filesystem":[],"network":[],"child_processes":[]}})"));

    struct Case {
        std::string path;
        std::string written;
    };
    const Case cases[] = {
        {"/a\"b\\c\td", R"("/a\"b\\c\td")"},
        {"/a\x01", R"("/a\u0001")"},
        {"/a\x1b", R"("/a\u001b")"},
        {"/a\x7f", "\"/a\x7f\""},
        {"/caf\xc3\xa9/x", "\"/caf\xc3\xa9/x\""},
        {"/a\b\f\n\r", R"("/a\b\f\n\r")"},
    };
    for (const auto& c : cases) {
        const auto request =
            request_with(PermissionSet().with_filesystem(fs(FilesystemOperation::Read, c.path)));
        const auto text = request.serialize();
        // The search text runs from the operation to the closing brace, so extra characters after
        // the path would fail too.
        EXPECT_NE(text.find(R"({"operation":"read","path":)" + c.written + "}"), std::string::npos)
            << text;
        EXPECT_EQ(request.digest(), digest_hex(halvern_json::sha256(text)));
    }
}

TEST(CanonicalJson, AnyFieldChangesTheDigest) {
    const auto macos = example_request();
    // Only the platform differs from the example here; below, only an added network endpoint does.
    const auto on_linux = request_with(example_capabilities(), PlatformId::Linux);
    EXPECT_NE(macos.digest(), on_linux.digest());
    EXPECT_NE(on_linux.serialize().find(R"("platform":"linux")"), std::string::npos);
    const auto more = request_with(example_capabilities().with_network(net("example.com")));
    EXPECT_NE(macos.digest(), more.digest());
}

TEST(GrantId, ConvertsHexInBothDirections) {
    const std::string lower = example_digest;
    std::string upper = lower;
    for (auto& c : upper) {
        // The cast keeps a negative char from reaching toupper, where it would be undefined
        // behaviour.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const auto id = GrantId::from_hex(upper);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->to_hex(), lower);
    EXPECT_EQ(*id, example_request().grant_id());

    // Replacing one digit keeps the length at 64, so this case tests the digit check alone. The
    // others have 62, 65 and 0 characters.
    std::string with_g = lower;
    with_g[10] = 'g';
    for (const std::string& bad : {with_g, lower.substr(0, 62), lower + "0", std::string()}) {
        const auto refused = GrantId::from_hex(bad);
        ASSERT_FALSE(refused.has_value()) << bad;
        EXPECT_EQ(refused.error().message(), "invalid grant id");
    }
    // Ids compare from the first byte on: 00...01 is below f0...00, although its last byte is the
    // larger one.
    EXPECT_LT(GrantId::from_hex(std::string(63, '0') + "1").value(),
              GrantId::from_hex("f" + std::string(63, '0')).value());
}

}  // namespace
