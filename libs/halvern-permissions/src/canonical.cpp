/*
 * Turns a permission request into one fixed JSON text and a 32-byte SHA-256 digest of it, and
 * converts such digests to and from hex. write_request feeds both the string sink of serialize and
 * the hashing writer of canonical_digest, so the text and the digest come from the same sequence
 * of writes. A request's digest text and its GrantId are two forms of that one hash, which is why
 * a grant can be looked up in the store by either.
 */
#include "halvern_permissions/canonical.hpp"

namespace halvern_permissions {

namespace {

// Both letter cases are taken, so 'b' and 'B' are each 11. The -1 for any other character lets the
// caller tell it from the digit 0.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// Lowercase, high half of the byte first: 0x3F becomes "3f". Digests are compared as text
// elsewhere, so this spelling must stay fixed.
std::string digest_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0xF]);
    }
    return text;
}

// Takes exactly 64 characters, with no prefix or spaces. Uppercase decodes too, so two texts can
// give the same bytes; a caller that needs a single spelling has to encode the result again and
// compare.
std::optional<std::array<std::uint8_t, 32>> decode_hex_32(std::string_view text) {
    std::array<std::uint8_t, 32> bytes{};
    if (text.size() != bytes.size() * 2) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        // For "3f", high is 3 and low is 15, so the byte is 3 * 16 + 15 = 63.
        bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return bytes;
}

std::expected<GrantId, PermissionError> GrantId::from_hex(std::string_view text) {
    if (auto bytes = decode_hex_32(text)) {
        return GrantId(*bytes);
    }
    return std::unexpected(PermissionError(PermissionError::Kind::InvalidGrantId));
}

std::string GrantId::to_hex() const {
    return digest_hex(bytes_);
}

// Key names, key order and entry order are all part of the digested text, so a change here gives
// requests new digests and grants already stored are no longer found. Entries are written in the
// order the set holds them, and an empty list is still written as an empty array.
void write_permission_set(halvern_json::Writer& writer, const PermissionSet& set) {
    writer.begin_object();
    writer.key("filesystem");
    writer.begin_array();
    for (const auto& capability : set.filesystem()) {
        writer.begin_object();
        writer.key("operation");
        writer.string(capability.operation().name());
        writer.key("path");
        writer.string(capability.path());
        writer.end_object();
    }
    writer.end_array();
    writer.key("network");
    writer.begin_array();
    for (const auto& capability : set.network()) {
        writer.begin_object();
        writer.key("endpoint");
        writer.string(capability.endpoint());
        writer.end_object();
    }
    writer.end_array();
    writer.key("child_processes");
    writer.begin_array();
    for (const auto& capability : set.child_processes()) {
        writer.begin_object();
        writer.key("program");
        writer.string(capability.program());
        writer.end_object();
    }
    writer.end_array();
    writer.end_object();
}

// A grant is tied to each value written here: a new tool version or config digest gives another
// request digest, and the old grant stops matching.
void write_request(halvern_json::Writer& writer, const PermissionRequest& request) {
    writer.begin_object();
    writer.key("tool_id");
    writer.string(request.tool_id());
    writer.key("tool_version");
    writer.string(request.tool_version());
    writer.key("manifest_digest");
    writer.string(request.manifest_digest());
    writer.key("config_digest");
    writer.string(request.config_digest());
    writer.key("platform");
    writer.string(request.platform().name());
    writer.key("architecture");
    writer.string(request.architecture());
    writer.key("capabilities");
    write_permission_set(writer, request.capabilities());
    writer.end_object();
}

// Neither sink used here ever refuses a write, so the writer cannot fail and the text always
// has its JSON form in full.
halvern_json::Sha256Digest canonical_digest(const PermissionRequest& request) {
    DigestWriter digest;
    halvern_json::Writer writer(digest, halvern_json::Layout::Compact);
    write_request(writer, request);
    return digest.finish();
}

std::string PermissionRequest::serialize() const {
    std::string text;
    halvern_json::StringSink sink(text);
    // The layout has to stay the one canonical_digest uses, or hashing this text would no longer
    // give the request's digest.
    halvern_json::Writer writer(sink, halvern_json::Layout::Compact);
    write_request(writer, *this);
    return text;
}

std::string PermissionRequest::digest() const {
    return digest_hex(canonical_digest(*this));
}

GrantId PermissionRequest::grant_id() const {
    return GrantId(canonical_digest(*this));
}

}  // namespace halvern_permissions
