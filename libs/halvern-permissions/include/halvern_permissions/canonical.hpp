#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <halvern_json/sha256.hpp>
#include <halvern_json/writer.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "halvern_permissions/error.hpp"
#include "halvern_permissions/model.hpp"

namespace halvern_permissions {

// The byte sink whose writes feed a SHA-256 computation; it never refuses a write.
using DigestWriter = halvern_json::Sha256Sink;

// The 32-byte canonical digest of one exact request: equal requests have equal ids. Ordered
// byte by byte, the order in which the grant store lists.
class GrantId {
  public:
    explicit GrantId(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}

    // Exactly 64 hexadecimal digits, either case; anything else is InvalidGrantId.
    static std::expected<GrantId, PermissionError> from_hex(std::string_view text);
    // 64 lowercase hexadecimal digits; also the id's display text.
    std::string to_hex() const;

    const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

    friend bool operator==(const GrantId&, const GrantId&) = default;
    friend auto operator<=>(const GrantId&, const GrantId&) = default;

  private:
    std::array<std::uint8_t, 32> bytes_;
};

// Two lowercase hexadecimal digits per byte, in byte order.
std::string digest_hex(std::span<const std::uint8_t> bytes);

// Exactly 64 hexadecimal digits (either case) decoded into 32 bytes, or nothing.
std::optional<std::array<std::uint8_t, 32>> decode_hex_32(std::string_view text);

// Writers of the canonical member order; the grant store writes its approved sets with the
// same function, in either layout.
void write_permission_set(halvern_json::Writer& writer, const PermissionSet& set);
void write_request(halvern_json::Writer& writer, const PermissionRequest& request);

// SHA-256 of the request's canonical compact JSON, streamed: the text is never held.
halvern_json::Sha256Digest canonical_digest(const PermissionRequest& request);

}  // namespace halvern_permissions
