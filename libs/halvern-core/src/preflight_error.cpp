#include <fmt/format.h>

#include "halvern_core/preflight/error.hpp"

namespace halvern::preflight {

std::string PreflightError::message() const {
    switch (kind_) {
        case Kind::InvalidRequest:
            return fmt::format("invalid permission request: {}", permission_error_.message());
        case Kind::GrantMismatch:
            return "permission grant does not match the preflight request";
        case Kind::GrantExpired:
            return "permission grant has expired";
        case Kind::ApprovalTimedOut:
            return "permission approval timed out";
        case Kind::UnsupportedMode:
            return fmt::format("permission mode {} is not supported by this launch adapter",
                               mode_.display_name());
        case Kind::PartialGrant:
            return "partial permission grants are not supported for this launch";
        case Kind::UnsafeNarrowing:
            return fmt::format("approved permission subset cannot be lowered safely: {}", reason_);
        case Kind::UnsupportedPlatform:
            return fmt::format("unsupported platform: {}", platform_error_.message());
    }
    return {};
}

}  // namespace halvern::preflight
