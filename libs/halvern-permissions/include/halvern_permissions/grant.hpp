#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "halvern_permissions/clock.hpp"
#include "halvern_permissions/enums.hpp"
#include "halvern_permissions/error.hpp"
#include "halvern_permissions/model.hpp"

namespace halvern_permissions {

// A trusted host's answer to one request, bound to the request's exact canonical text by its
// digest. Immutable.
class PermissionGrant {
  public:
    // Rebuilds a grant read back from the grant store, taken as stored. New grants come only
    // from GrantAuthority::approve_with.
    static PermissionGrant from_stored(std::string request_digest, PermissionSet approved,
                                       PermissionScope scope,
                                       std::optional<std::uint64_t> expires_at,
                                       std::uint64_t issued_at) {
        return PermissionGrant(std::move(request_digest), std::move(approved), scope, expires_at,
                               issued_at);
    }

    const std::string& request_digest() const { return request_digest_; }
    const PermissionSet& approved() const { return approved_; }
    PermissionScope scope() const { return scope_; }
    // Unix seconds after which the grant is no longer valid; nothing means no expiry.
    std::optional<std::uint64_t> expires_at() const { return expires_at_; }
    // Unix seconds at approval; 0 when the clock read before 1970.
    std::uint64_t issued_at() const { return issued_at_; }

    // The request's digest equals request_digest byte for byte and the approved set lies within
    // its capabilities. Scope and expiry are the callers' checks.
    bool matches(const PermissionRequest& request) const;

    friend bool operator==(const PermissionGrant&, const PermissionGrant&) = default;

  private:
    friend class GrantAuthority;
    PermissionGrant(std::string request_digest, PermissionSet approved, PermissionScope scope,
                    std::optional<std::uint64_t> expires_at, std::uint64_t issued_at)
        : request_digest_(std::move(request_digest)),
          approved_(std::move(approved)),
          scope_(scope),
          expires_at_(expires_at),
          issued_at_(issued_at) {}

    std::string request_digest_;
    PermissionSet approved_;
    PermissionScope scope_;
    std::optional<std::uint64_t> expires_at_;
    std::uint64_t issued_at_;
};

// The trusted approval capability: only trusted host code makes one.
class GrantAuthority {
  public:
    // An expiry of 0 is refused first (InvalidExpiration), then an approved set that is not
    // within the request (GrantExceedsRequest). An expiry in the past is accepted. The grant is
    // issued at `clock`'s current second.
    std::expected<PermissionGrant, PermissionError> approve_with(
        const PermissionRequest& request, PermissionSet approved, PermissionScope scope,
        std::optional<std::uint64_t> expires_at,
        const UnixClock& clock = system_unix_clock()) const;
};

}  // namespace halvern_permissions
