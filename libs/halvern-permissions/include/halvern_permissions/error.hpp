#pragma once

#include <string>

namespace halvern_permissions {

// The error of the permission model's constructors and checks.
class PermissionError {
  public:
    enum class Kind {
        InvalidCapability,
        InvalidIdentity,
        InvalidDigest,
        InvalidGrantId,
        InvalidScope,
        GrantExceedsRequest,
        InvalidExpiration,
        InvalidApprovalTimeout,
    };

    static PermissionError invalid_capability(std::string reason) {
        return PermissionError(Kind::InvalidCapability, std::move(reason));
    }
    static PermissionError invalid_identity(std::string label) {
        return PermissionError(Kind::InvalidIdentity, std::move(label));
    }
    static PermissionError invalid_digest(std::string label) {
        return PermissionError(Kind::InvalidDigest, std::move(label));
    }
    static PermissionError invalid_scope(std::string text) {
        return PermissionError(Kind::InvalidScope, std::move(text));
    }
    explicit PermissionError(Kind kind) : kind_(kind) {}

    Kind kind() const { return kind_; }
    // The field of the variant: the reason text (InvalidCapability), the label (InvalidIdentity,
    // InvalidDigest) or the refused text (InvalidScope); empty for the others.
    const std::string& reason() const { return field_; }
    const std::string& label() const { return field_; }
    const std::string& text() const { return field_; }

    std::string message() const;

  private:
    PermissionError(Kind kind, std::string field) : kind_(kind), field_(std::move(field)) {}

    Kind kind_;
    std::string field_;
};

// The error for a host platform that no backend supports; nothing in this build returns it.
class PlatformError {
  public:
    std::string message() const { return "unsupported host platform"; }
};

}  // namespace halvern_permissions
