#include "halvern_permissions/error.hpp"

#include <fmt/format.h>

#include <halvern_text/quote.hpp>

namespace halvern_permissions {

std::string PermissionError::message() const {
    switch (kind_) {
        case Kind::InvalidCapability:
            return fmt::format("invalid capability: {}", field_);
        case Kind::InvalidIdentity:
        case Kind::InvalidDigest:
            return fmt::format("invalid {}", field_);
        case Kind::InvalidGrantId:
            return "invalid grant id";
        case Kind::InvalidScope:
            return fmt::format("invalid permission scope: {}", halvern_text::quote(field_));
        case Kind::GrantExceedsRequest:
            return "permission grant exceeds the request";
        case Kind::InvalidExpiration:
            return "grant expiration must be a non-zero Unix timestamp";
        case Kind::InvalidApprovalTimeout:
            return "approval timeout must be greater than zero";
    }
    return "invalid permission";
}

}  // namespace halvern_permissions
