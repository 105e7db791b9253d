/*
 * Checks how a GrantAuthority approves a request and when the resulting grant matches one.
 * Approval validates the expiry, then that the capabilities are a subset, and stamps the issue
 * time from the given clock or the system's. Grants built with from_stored bypass approval, which
 * lets the tests show that matches repeats the digest and subset checks itself.
 */
#include "halvern_permissions/grant.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace {

using namespace halvern_permissions;
using namespace halvern_permissions::testing;

// The test framework constructs a new fixture for each test, so no authority or clock state
// carries over.
class Grants : public ::testing::Test {
  protected:
    GrantAuthority authority;
    FixedClock clock{1700000000};
};

TEST_F(Grants, ApproveChecksExpiryBeforeTheSubset) {
    const auto request = request_with(PermissionSet().with_network(net("a.example")));
    const auto larger = PermissionSet().with_network(net("b.example"));
    // Both the zero expiry and the larger set are wrong here, and the expiry error wins. With
    // expiry 1 the subset error shows.
    auto refused = authority.approve_with(request, larger, PermissionScope::Session, 0);
    EXPECT_EQ(refused.error().message(), "grant expiration must be a non-zero Unix timestamp");
    refused = authority.approve_with(request, larger, PermissionScope::Session, 1);
    EXPECT_EQ(refused.error().message(), "permission grant exceeds the request");

    // Expiry 1 lies long before the issue time of 1700000000, yet approval succeeds: only zero is
    // refused.
    const auto grant = authority.approve_with(request, request.capabilities(),
                                              PermissionScope::Persistent, 1, clock);
    ASSERT_TRUE(grant.has_value());
    EXPECT_EQ(grant->request_digest(), request.digest());
    EXPECT_EQ(grant->expires_at(), std::optional<std::uint64_t>(1));
    EXPECT_EQ(grant->issued_at(), 1700000000u);
    EXPECT_EQ(grant->scope(), PermissionScope::Persistent);
    EXPECT_TRUE(grant->matches(request));  // expiry is not looked at
}

TEST_F(Grants, MatchNeedsTheExactDigestAndASubset) {
    const auto request = example_request();
    const auto empty =
        authority.approve_with(request, PermissionSet(), PermissionScope::Launch, std::nullopt);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->matches(request));
    // Even a grant of nothing is tied to its request, since another platform gives another digest.
    EXPECT_FALSE(empty->matches(request_with(example_capabilities(), PlatformId::Linux)));

    std::string upper = request.digest();
    for (auto& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // from_stored keeps the digest as given, and the comparison is case-sensitive, so the
    // uppercase form of the right digest does not match.
    const auto uppercase = PermissionGrant::from_stored(
        upper, PermissionSet(), PermissionScope::Persistent, std::nullopt, 0);
    EXPECT_FALSE(uppercase.matches(request));

    const auto exceeding = PermissionGrant::from_stored(
        request.digest(), PermissionSet().with_network(net("a.example")),
        PermissionScope::Persistent, std::nullopt, 0);
    EXPECT_FALSE(exceeding.matches(request));
}

TEST_F(Grants, AreIssuedAtTheirOwnClocksSecond) {
    const auto request = example_request();
    const auto at = [&](const UnixClock& source) {
        return authority
            .approve_with(request, request.capabilities(), PermissionScope::Launch, std::nullopt,
                          source)
            ->issued_at();
    };
    const auto before = system_unix_clock().now_seconds();
    // The temporary clock lives until the end of the full expression, after its second has been
    // read.
    EXPECT_EQ(at(FixedClock(5)), 5u);
    EXPECT_EQ(at(clock), 1700000000u);
    // A clock given to one approval moves no other: the default is still the system's.
    const auto system = authority.approve_with(request, request.capabilities(),
                                               PermissionScope::Launch, std::nullopt);
    // The two system readings bracket the approval, so no exact second has to be guessed.
    EXPECT_GE(system->issued_at(), before);
    EXPECT_LE(system->issued_at(), system_unix_clock().now_seconds());
}

TEST(Clock, ReadsTheSystemRealTime) {
    const auto now = system_unix_clock().now_seconds();
    EXPECT_GT(now, 1700000000u);
    EXPECT_GE(system_unix_clock().now_seconds(), now);
}

}  // namespace
