/*
 * Lists stored grants a page at a time without keeping server-side state between calls. list_page
 * re-reads the store for each page and hashes what it read; a cursor carries that hash and the
 * last id returned, so a continuation is served only from unchanged content. to_token and
 * from_token turn the cursor into text and back, and GrantPageRequest::create bounds the page size
 * that list_page relies on.
 */
#include <fmt/format.h>

#include "halvern_permissions/store.hpp"
#include "halvern_permissions/store_document.hpp"
#include "halvern_permissions/store_file.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_permissions {

namespace {

// SHA-256 of the document's compact form, re-serialised from what was read: any change of any
// record changes it, rewriting identical content does not.
std::array<std::uint8_t, 32> listing_snapshot(const StoreDocument& document) {
    DigestWriter digest;
    halvern_json::Writer writer(digest, halvern_json::Layout::Compact);
    write_store_document(writer, document);
    return digest.finish();
}

// The lock is held only while reading; a missing store lists as an empty one.
std::expected<StoreDocument, StoreError> document_for_listing(const std::string& path) {
    std::optional<LockedDocument> locked = HALVERN_TRY(read_existing_locked(path));
    if (!locked) {
        return StoreDocument{};
    }
    // A member of a local is not moved implicitly on return, so without the move the whole
    // document would be copied.
    return std::move(locked->document);
}

GrantSummary summary_of(const GrantId& id, const StoredGrant& grant) {
    return GrantSummary{
        .id = id,
        .tool_id = grant.tool_id,
        .tool_version = grant.tool_version,
        .platform = grant.platform,
        .architecture = grant.architecture,
        .scope = grant.scope,
        .issued_at = grant.issued_at,
        .expires_at = grant.expires_at,
    };
}

}  // namespace

std::string GrantPageCursor::to_token() const {
    return fmt::format("v1.{}.{}", digest_hex(snapshot), last.to_hex());
}

// Accepts exactly what to_token writes: "v1", then snapshot and last id. Every malformed shape
// gives the same InvalidCursor error.
std::expected<GrantPageCursor, StoreError> GrantPageCursor::from_token(std::string_view text) {
    const auto invalid = std::unexpected(StoreError(StoreError::Kind::InvalidCursor));
    const auto first_dot = text.find('.');
    if (first_dot == std::string_view::npos || text.substr(0, first_dot) != "v1") {
        return invalid;
    }
    const auto rest = text.substr(first_dot + 1);
    const auto second_dot = rest.find('.');
    if (second_dot == std::string_view::npos) {
        return invalid;
    }
    // A further "." lands in the last piece, which then is not 64 hexadecimal digits.
    const auto snapshot = decode_hex_32(rest.substr(0, second_dot));
    const auto last = decode_hex_32(rest.substr(second_dot + 1));
    if (!snapshot || !last) {
        return invalid;
    }
    return GrantPageCursor{*snapshot, GrantId(*last)};
}

std::expected<GrantPageRequest, StoreError> GrantPageRequest::create(
    std::uint64_t page_size, std::optional<GrantPageCursor> cursor) {
    // The maximum itself is allowed. Refusing zero matters to list_page, which takes the last
    // entry of a full page.
    if (page_size == 0 || page_size > max_grant_page_size) {
        return std::unexpected(StoreError::invalid_page_size(page_size, max_grant_page_size));
    }
    return GrantPageRequest(page_size, std::move(cursor));
}

std::expected<GrantPage, StoreError> PermissionStore::list_page(
    const GrantPageRequest& request) const {
    const StoreDocument document = HALVERN_TRY(document_for_listing(path_));
    const auto snapshot = listing_snapshot(document);
    const auto& cursor = request.cursor();
    if (cursor && cursor->snapshot != snapshot) {
        return std::unexpected(StoreError(StoreError::Kind::SnapshotExpired));
    }
    GrantPage page;
    page.entries.reserve(static_cast<std::size_t>(request.page_size()));
    // Resuming by "greater than last" needs the grants to come in ascending id order; otherwise
    // entries would be skipped or repeated.
    for (const auto& [key, grant] : document.grants) {
        const auto bytes = decode_hex_32(key);
        if (!bytes) {
            return std::unexpected(StoreError(StoreError::Kind::InvalidGrantId));
        }
        const GrantId id(*bytes);
        if (cursor && !(id > cursor->last)) {
            continue;
        }
        // Tested before adding, so a cursor appears only when another grant exists. With size 2
        // and ids 1, 2, 3, reaching 3 sets the cursor to 2; with ids 1 and 2 alone there is none.
        if (page.entries.size() == request.page_size()) {
            page.next_cursor = GrantPageCursor{snapshot, page.entries.back().id};
            break;
        }
        page.entries.push_back(summary_of(id, grant));
    }
    return page;
}

}  // namespace halvern_permissions
