/*
 * Tests the value types behind a permission request: enumerations, single capabilities, the
 * request's field checks and the capability set. Checked factories refuse bad text with a specific
 * message and keep accepted text unchanged. The set sorts and deduplicates as entries are added,
 * while unchecked construction preserves whatever order and repetition it is given. Several tests
 * use that second path to check that comparison and adding also hold for sets not yet in canonical
 * form.
 */
#include "halvern_permissions/model.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fixtures.hpp"
#include "halvern_permissions/enums.hpp"

namespace {

using namespace halvern_permissions;
using namespace halvern_permissions::testing;

// Each value has a numeric code, a lowercase name and a display name. The lookup from text takes
// only the lowercase name.
TEST(Enumerations, HaveTheirCodesNamesAndDisplayNames) {
    EXPECT_EQ(PlatformId(PlatformId::Windows).code(), 2);
    EXPECT_EQ(PlatformId(PlatformId::Macos).name(), "macos");
    EXPECT_EQ(FilesystemOperation(FilesystemOperation::MapExecutable).code(), 3);
    EXPECT_EQ(FilesystemOperation(FilesystemOperation::MapExecutable).name(), "map-executable");
    EXPECT_EQ(PermissionScope(PermissionScope::Persistent).display_name(), "Persistent");
    EXPECT_EQ(PermissionMode(PermissionMode::OnDemand).display_name(), "OnDemand");
    EXPECT_EQ(PermissionMode(PermissionMode::PreflightAndOnDemand).name(),
              "preflight-and-on-demand");
    EXPECT_EQ(ApprovalPersistence(ApprovalPersistence::Session).code(), 1);
    // A default-constructed timeout action denies.
    EXPECT_EQ(ApprovalTimeoutAction().name(), "deny");

    EXPECT_EQ(PlatformId::from_name("windows"), PlatformId(PlatformId::Windows));
    EXPECT_FALSE(PlatformId::from_name("Linux").has_value());
    EXPECT_EQ(PermissionMode::from_name("on-demand"), PermissionMode(PermissionMode::OnDemand));
    // "OnDemand" is the display name, which from_name does not accept.
    EXPECT_FALSE(PermissionMode::from_name("OnDemand").has_value());

    // Usable as map keys in code order.
    const std::map<PlatformId, int> by_platform{
        {PlatformId::Windows, 2}, {PlatformId::Linux, 0}, {PlatformId::Macos, 1}};
    // Windows is given first in the initialiser, yet Linux, with the lowest code, comes first in
    // the map.
    EXPECT_EQ(by_platform.begin()->first, PlatformId::Linux);
}

TEST(PermissionScope, ParsesOnlyTheExactNames) {
    EXPECT_EQ(PermissionScope::parse("launch").value(), PermissionScope::Launch);
    EXPECT_EQ(PermissionScope::parse("session").value(), PermissionScope::Session);
    EXPECT_EQ(PermissionScope::parse("persistent").value(), PermissionScope::Persistent);
    // No case folding and no trimming: a capital, a leading space or an embedded tab is enough to
    // refuse the text.
    for (const std::string text : {"Session", "", " session", "sess\tion"}) {
        const auto scope = PermissionScope::parse(text);
        ASSERT_FALSE(scope.has_value());
        EXPECT_EQ(scope.error().kind(), PermissionError::Kind::InvalidScope);
        // The error keeps the raw input, whereas its message, checked below, quotes and escapes
        // it. A tab therefore stays one character in text() but appears as a backslash and a "t"
        // in the message.
        EXPECT_EQ(scope.error().text(), text);
    }
    EXPECT_EQ(PermissionScope::parse("Session").error().message(),
              "invalid permission scope: \"Session\"");
    EXPECT_EQ(PermissionScope::parse("a\tb").error().message(),
              "invalid permission scope: \"a\\tb\"");
}

TEST(Capabilities, RefuseBlankOrNulTextsAndKeepOthersUnchanged) {
    // Blank covers Unicode white space as well as ASCII. The strings with a NUL are given an
    // explicit length, because construction from a plain literal would stop at the NUL and test a
    // different text.
    const std::string refused[] = {
        "",
        " ",
        "\t\n\v\f\r",
        "\xe3\x80\x80",              // U+3000
        "\xc2\x85\xc2\xa0",          // U+0085, U+00A0
        "\xe2\x80\xa8\xe2\x80\xa9",  // U+2028, U+2029
        std::string("a\0b", 3),
        std::string("\0", 1),
    };
    // The three capability types share one rule, and their messages differ only in the field they
    // name.
    for (const auto& text : refused) {
        EXPECT_EQ(FilesystemCapability::create(FilesystemOperation::Read, text).error().message(),
                  "invalid capability: filesystem path must be non-empty and NUL-free");
        EXPECT_EQ(NetworkCapability::create(text).error().message(),
                  "invalid capability: network endpoint must be non-empty and NUL-free");
        EXPECT_EQ(ProcessCapability::create(text).error().message(),
                  "invalid capability: program must be non-empty and NUL-free");
    }
    // U+200B and U+180E are not White_Space.
    for (const std::string text : {" a ", "\xe2\x80\x8b", "\xe1\xa0\x8e", "selector:x"}) {
        // Accepted text comes back byte for byte: " a " keeps both spaces, and "selector:x" shows
        // that a path need not look like one.
        EXPECT_EQ(FilesystemCapability::create(FilesystemOperation::Read, text)->path(), text);
        EXPECT_EQ(NetworkCapability::create(text)->endpoint(), text);
        EXPECT_EQ(ProcessCapability::create(text)->program(), text);
    }
}

// One set of arguments for PermissionRequest::create; platform and capabilities are the same for
// every case and so are not listed.
struct RequestCase {
    std::string tool_id;
    std::string tool_version;
    std::string manifest;
    std::string config;
    std::string architecture;
    std::string message;  // empty: accepted
};

TEST(PermissionRequest, ChecksItsFieldsInOrder) {
    const std::string good = manifest_digest;
    // Only some letters are uppercase, which is already enough for refusal. GrantId::from_hex, by
    // contrast, accepts uppercase digits.
    const std::string upper = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
    // Where two fields are wrong, the earlier one must be reported: an empty version hides the
    // manifest "bad", and an empty config digest hides the empty architecture. The manifest cases
    // with 63 and 65 digits test the length on either side of 64.
    const RequestCase cases[] = {
        {"  tool  ", "1", good, good, "x86_64", ""},
        {" \t\xe3\x80\x80", "1", good, good, "x86_64", "invalid tool id"},
        {std::string("to\0ol", 5), "1", good, good, "x86_64", "invalid tool id"},
        {"tool", "", "bad", good, "x86_64", "invalid tool version"},
        {"tool", "1", upper, good, "x86_64", "invalid manifest digest"},
        {"tool", "1", good.substr(1), good, "x86_64", "invalid manifest digest"},
        {"tool", "1", good + "0", good, "x86_64", "invalid manifest digest"},
        {"tool", "1", good, "", "", "invalid config digest"},
        {"tool", "1", good, good, " ", "invalid architecture"},
    };
    for (const auto& c : cases) {
        const auto request =
            PermissionRequest::create(c.tool_id, c.tool_version, c.manifest, c.config,
                                      PlatformId::Macos, c.architecture, PermissionSet());
        if (c.message.empty()) {
            ASSERT_TRUE(request.has_value());
            // The accepted case has spaces around the id, so this also shows that it is not
            // trimmed.
            EXPECT_EQ(request->tool_id(), c.tool_id);
        } else {
            ASSERT_FALSE(request.has_value()) << c.message;
            EXPECT_EQ(request.error().message(), c.message);
        }
    }
}

TEST(PermissionSet, KeepsEntriesSortedByOperationThenUnsignedBytes) {
    // Nine entries are added and eight remain, because "read /a" occurs twice.
    const auto set = PermissionSet()
                         .with_filesystem(fs(FilesystemOperation::Write, "/a"))
                         .with_filesystem(fs(FilesystemOperation::Read, "/\xc3\xa9"))
                         .with_filesystem(fs(FilesystemOperation::Read, "/b"))
                         .with_filesystem(fs(FilesystemOperation::Read, "/a/b"))
                         .with_filesystem(fs(FilesystemOperation::Read, "/z"))
                         .with_filesystem(fs(FilesystemOperation::Read, "/a"))
                         .with_filesystem(fs(FilesystemOperation::Read, "/a"))
                         .with_filesystem(fs(FilesystemOperation::MapExecutable, "/0"))
                         .with_filesystem(fs(FilesystemOperation::Deny, "/x"));
    std::vector<std::string> order;
    for (const auto& capability : set.filesystem()) {
        order.push_back(std::string(capability.operation().name()) + " " + capability.path());
    }
    // Operations follow their own order, in which deny precedes map-executable, not the alphabet.
    // Within read, "/z" comes before the path starting with 0xc3, since 0x7a is less than 0xc3; a
    // signed char comparison would make 0xc3 negative and reverse them. A prefix sorts first, so
    // "/a" precedes "/a/b".
    EXPECT_EQ(order, (std::vector<std::string>{"read /a", "read /a/b", "read /b", "read /z",
                                               "read /\xc3\xa9", "write /a", "deny /x",
                                               "map-executable /0"}));

    const auto endpoints = PermissionSet()
                               .with_network(net("b.example"))
                               .with_network(net("\xc3\xa9.example"))
                               .with_network(net("a.example"))
                               .with_network(net("b.example"));
    // Four endpoints were added, one of them twice.
    ASSERT_EQ(endpoints.network().size(), 3u);
    EXPECT_EQ(endpoints.network()[0].endpoint(), "a.example");
    EXPECT_EQ(endpoints.network()[2].endpoint(), "\xc3\xa9.example");
}

// Adding entries all at once must give the set that adding them one by one gives, also on a set
// read back from the store, whose own order and duplicates stay until something is added.
TEST(PermissionSet, AddingEntriesAtOnceEqualsAddingThemInTurn) {
    using Op = FilesystemOperation;
    // Deliberately not canonical: write comes before read, and "/b" is repeated.
    const std::vector<FilesystemCapability> stored{fs(Op::Write, "/b"), fs(Op::Read, "/z"),
                                                   fs(Op::Write, "/b")};
    // The additions cover nothing at all, an entry the stored set already has, an unsorted list
    // with its own repetition, and a mix of known and new entries.
    const std::vector<std::vector<FilesystemCapability>> additions{
        {},
        {fs(Op::Read, "/z")},
        {fs(Op::Read, "/a"), fs(Op::Deny, "/a"), fs(Op::Read, "/a"), fs(Op::Read, "/\xc3\xa9")},
        {fs(Op::Write, "/b"), fs(Op::MapExecutable, "/0"), fs(Op::Read, "/a/b")},
    };
    for (const auto& base : {std::vector<FilesystemCapability>{}, stored}) {
        for (const auto& added : additions) {
            // With no additions the loop leaves the base as it is, so the bulk call must not sort
            // or deduplicate for an empty list either.
            PermissionSet in_turn = PermissionSet::unchecked(base, {}, {});
            for (const auto& capability : added) {
                // The set is moved into the call and replaced by the result, so the moved-from
                // value is never read.
                in_turn = std::move(in_turn).with_filesystem(capability);
            }
            const PermissionSet at_once =
                PermissionSet::unchecked(base, {}, {}).with_filesystem_entries(added);
            // Compared for two bases and four additions each; the sizes in the message identify
            // the failing pair.
            EXPECT_EQ(at_once, in_turn) << base.size() << " stored, " << added.size() << " added";
        }
    }
    const auto endpoints = PermissionSet().with_network_entries(
        {net("b.example"), net("a.example"), net("b.example")});
    EXPECT_EQ(endpoints, PermissionSet()
                             .with_network(net("b.example"))
                             .with_network(net("a.example"))
                             .with_network(net("b.example")));
}

TEST(PermissionSet, SubsetIgnoresOrderAndRepetition) {
    const auto request = PermissionSet()
                             .with_filesystem(fs(FilesystemOperation::Read, "/a"))
                             .with_filesystem(fs(FilesystemOperation::Write, "/b"))
                             .with_child_process(program("/bin/sh"));
    // The empty set is a subset of every set, including another empty one.
    EXPECT_TRUE(PermissionSet().is_subset_of(request));
    EXPECT_TRUE(PermissionSet().is_subset_of(PermissionSet()));
    EXPECT_TRUE(request.is_subset_of(request));
    // Three filesystem entries against two in the request, in the opposite order. Comparing sizes,
    // or walking both lists in step as if sorted, would wrongly reject it.
    const auto unordered =
        PermissionSet::unchecked({FilesystemCapability::unchecked(FilesystemOperation::Write, "/b"),
                                  FilesystemCapability::unchecked(FilesystemOperation::Read, "/a"),
                                  FilesystemCapability::unchecked(FilesystemOperation::Read, "/a")},
                                 {}, {});
    EXPECT_TRUE(unordered.is_subset_of(request));
    EXPECT_FALSE(request.is_subset_of(unordered));  // the child process is not in it
    // The request has no network entries, so one endpoint is enough to exceed it.
    EXPECT_FALSE(PermissionSet().with_network(net("a.example")).is_subset_of(request));
    // Operation and path must both be equal.
    EXPECT_FALSE(PermissionSet()
                     .with_filesystem(fs(FilesystemOperation::Write, "/a"))
                     .is_subset_of(request));
}

}  // namespace
