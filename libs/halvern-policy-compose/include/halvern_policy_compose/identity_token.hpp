#pragma once

#include <memory>

namespace halvern_policy_compose {

// A token compared by identity, never by content: copies are the same token, and two tokens are
// the same only when one was copied from the other. There is no default, null or empty token,
// since two null handles would compare equal and defeat every identity check; for the same
// reason a move copies the handle, so a moved-from token still matches only its own copies.
// Copies are atomic reference-count increments and may cross threads.
template <class Tag>
class IdentityToken {
  public:
    // A fresh token, distinct from every other live token.
    static IdentityToken create() { return IdentityToken(std::make_shared<const char>('\0')); }

    IdentityToken(const IdentityToken&) = default;
    IdentityToken(IdentityToken&& other) noexcept : handle_(other.handle_) {}
    IdentityToken& operator=(const IdentityToken&) = default;
    IdentityToken& operator=(IdentityToken&& other) noexcept {
        handle_ = other.handle_;
        return *this;
    }

    bool operator==(const IdentityToken& other) const { return handle_ == other.handle_; }

  private:
    explicit IdentityToken(std::shared_ptr<const char> handle) : handle_(std::move(handle)) {}

    std::shared_ptr<const char> handle_;
};

}  // namespace halvern_policy_compose
