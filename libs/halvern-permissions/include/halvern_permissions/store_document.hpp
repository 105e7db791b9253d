#pragma once

#include <cstdint>
#include <expected>
#include <halvern_json/writer.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "halvern_permissions/enums.hpp"
#include "halvern_permissions/model.hpp"
#include "halvern_permissions/store_error.hpp"

namespace halvern_permissions {

// One persistent grant with the identity of the request it answers, members in file order.
struct StoredGrant {
    std::string request_digest;
    std::string tool_id;
    std::string tool_version;
    std::string manifest_digest;
    std::string config_digest;
    PlatformId platform;
    std::string architecture;
    PermissionSet approved;
    PermissionScope scope;
    std::optional<std::uint64_t> expires_at;
    std::uint64_t issued_at = 0;

    friend bool operator==(const StoredGrant&, const StoredGrant&) = default;
};

inline constexpr std::uint32_t store_schema_version = 2;

// The whole store file. Grants are keyed by the lowercase hexadecimal grant id; std::map keeps
// them in ascending byte order, the order of the file and of listing.
struct StoreDocument {
    std::uint32_t schema_version = store_schema_version;
    std::map<std::string, StoredGrant> grants;

    friend bool operator==(const StoreDocument&, const StoreDocument&) = default;
};

// Writes the document in member order: pretty for the file, compact for the listing snapshot.
void write_store_document(halvern_json::Writer& writer, const StoreDocument& document);

// Parses and checks store text: the record rules (unknown members skipped, repeated members
// refused, a later repeated grant key wins), then the schema version, then each key against
// its record. Errors are Format, UnsupportedSchema or InvalidGrantId.
std::expected<StoreDocument, StoreError> parse_store_document(std::string_view text);

// The pretty text of the file, without a trailing line break.
std::string store_document_text(const StoreDocument& document);

}  // namespace halvern_permissions
