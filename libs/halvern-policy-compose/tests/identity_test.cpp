#include <gtest/gtest.h>

#include <type_traits>

#include "halvern_policy_compose/context.hpp"
#include "halvern_policy_compose/ownership.hpp"

namespace {

using halvern_policy_compose::context::ContextIdentity;
using halvern_policy_compose::ownership::ExternalOwner;

static_assert(!std::is_default_constructible_v<ContextIdentity>);
static_assert(!std::is_default_constructible_v<ExternalOwner>);
static_assert(!std::is_same_v<ContextIdentity, ExternalOwner>);

TEST(IdentityToken, ComparedByIdentityNeverByContent) {
    const ContextIdentity first = ContextIdentity::create();
    const ContextIdentity second = ContextIdentity::create();
    EXPECT_NE(first, second);

    ContextIdentity copy = first;
    EXPECT_EQ(copy, first);

    // A move keeps the source a copy of the same token, never a null that would equal another.
    ContextIdentity moved = std::move(copy);
    EXPECT_EQ(moved, first);
    EXPECT_EQ(copy, first);  // NOLINT(bugprone-use-after-move): the point of the test
    EXPECT_NE(copy, second);

    ContextIdentity assigned = ContextIdentity::create();
    assigned = std::move(moved);
    EXPECT_EQ(assigned, first);
}

}  // namespace
