// The permission model's error texts.
#include "halvern_permissions/error.hpp"

#include <halvern_sys/kind_text.hpp>

namespace halvern_permissions {

namespace {

using Kind = PermissionError::Kind;

// Each row ties a kind to its name and its message template. The identity and digest kinds share a
// template, and the field text tells the cases apart: "tool id" gives "invalid tool id".
constexpr auto kTexts = std::to_array<halvern_sys::KindText<Kind>>({
    {Kind::InvalidCapability, "InvalidCapability", "invalid capability: {field}"},
    {Kind::InvalidIdentity, "InvalidIdentity", "invalid {field}"},
    {Kind::InvalidDigest, "InvalidDigest", "invalid {field}"},
    {Kind::InvalidGrantId, "InvalidGrantId", "invalid grant id"},
    {Kind::InvalidScope, "InvalidScope", "invalid permission scope: {field:?}"},
    {Kind::GrantExceedsRequest, "GrantExceedsRequest", "permission grant exceeds the request"},
    {Kind::InvalidExpiration, "InvalidExpiration",
     "grant expiration must be a non-zero Unix timestamp"},
    {Kind::InvalidApprovalTimeout, "InvalidApprovalTimeout",
     "approval timeout must be greater than zero"},
});
// A malformed table stops the build. The names listed here must be the ones message() supplies, so
// a new placeholder has to be added in both places.
static_assert(halvern_sys::well_formed(kTexts, {"field"}));

}  // namespace

std::string PermissionError::message() const {
    return halvern_sys::render(kTexts, kind_, halvern_sys::field("field", field_));
}

}  // namespace halvern_permissions
