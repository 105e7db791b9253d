/*
 * Carries one preflight failure as a kind plus the data that belongs to it. Kinds with data are
 * made through the static functions, which fill the matching field; the rest use the public
 * constructor. The accessors do not check the kind, so callers must look at kind() before reading
 * a field.
 */
#pragma once

#include <string>

#include "halvern_permissions/enums.hpp"
#include "halvern_permissions/error.hpp"

namespace halvern::preflight {

// Why a preflight request could not be built or a grant could not authorise a launch.
class PreflightError {
  public:
    // PartialGrant means that narrowing was ruled out before it was tried, for instance because a
    // child process was not approved. UnsafeNarrowing means that building the narrower sandbox was
    // refused or failed, and its reason says why.
    enum class Kind {
        InvalidRequest,
        GrantMismatch,
        GrantExpired,
        ApprovalTimedOut,
        UnsupportedMode,
        PartialGrant,
        UnsafeNarrowing,
        UnsupportedPlatform,
    };

    // Takes the error as its only argument so that it can be passed directly as the error wrap of
    // HALVERN_TRY.
    static PreflightError invalid_request(halvern_permissions::PermissionError error) {
        PreflightError result(Kind::InvalidRequest);
        result.permission_error_ = std::move(error);
        return result;
    }
    static PreflightError unsupported_mode(halvern_permissions::PermissionMode mode) {
        PreflightError result(Kind::UnsupportedMode);
        result.mode_ = mode;
        return result;
    }
    static PreflightError unsafe_narrowing(std::string reason) {
        PreflightError result(Kind::UnsafeNarrowing);
        result.reason_ = std::move(reason);
        return result;
    }
    static PreflightError unsupported_platform(halvern_permissions::PlatformError error) {
        PreflightError result(Kind::UnsupportedPlatform);
        result.platform_error_ = error;
        return result;
    }
    // For the variants without fields.
    explicit PreflightError(Kind kind) : kind_(kind) {}

    Kind kind() const { return kind_; }
    // The fields of InvalidRequest, UnsupportedMode, UnsafeNarrowing and UnsupportedPlatform.
    const halvern_permissions::PermissionError& permission_error() const {
        return permission_error_;
    }
    halvern_permissions::PermissionMode mode() const { return mode_; }
    const std::string& reason() const { return reason_; }
    const halvern_permissions::PlatformError& platform_error() const { return platform_error_; }

    std::string message() const;

  private:
    Kind kind_;
    // Filler that invalid_request() replaces; for other kinds this InvalidCapability says nothing
    // about the failure.
    halvern_permissions::PermissionError permission_error_{
        halvern_permissions::PermissionError::Kind::InvalidCapability};
    halvern_permissions::PermissionMode mode_;
    std::string reason_;
    halvern_permissions::PlatformError platform_error_;
};

}  // namespace halvern::preflight
