/*
 * Issues grants for permission requests and later decides whether a grant covers a given request.
 * A grant keeps the request's digest, not the request itself, so matches computes the digest
 * afresh and then checks the approved set against the request's capabilities.
 */
#include "halvern_permissions/grant.hpp"

#include "halvern_permissions/canonical.hpp"

namespace halvern_permissions {

bool PermissionGrant::matches(const PermissionRequest& request) const {
    return request.digest() == request_digest_ && approved_.is_subset_of(request.capabilities());
}

std::expected<PermissionGrant, PermissionError> GrantAuthority::approve_with(
    const PermissionRequest& request, PermissionSet approved, PermissionScope scope,
    std::optional<std::uint64_t> expires_at, const UnixClock& clock) const {
    // No expiry at all is allowed and differs from an expiry of 0, which is refused.
    if (expires_at == std::optional<std::uint64_t>(0)) {
        return std::unexpected(PermissionError(PermissionError::Kind::InvalidExpiration));
    }
    if (!approved.is_subset_of(request.capabilities())) {
        return std::unexpected(PermissionError(PermissionError::Kind::GrantExceedsRequest));
    }
    return PermissionGrant(request.digest(), std::move(approved), scope, expires_at,
                           clock.now_seconds());
}

}  // namespace halvern_permissions
