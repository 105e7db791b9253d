#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvern_permissions/canonical.hpp"
#include "halvern_permissions/clock.hpp"
#include "halvern_permissions/enums.hpp"
#include "halvern_permissions/grant.hpp"
#include "halvern_permissions/model.hpp"
#include "halvern_permissions/store_error.hpp"

namespace halvern_permissions {

enum class RevokeOutcome {
    Revoked,   // removed, and the file rewritten
    NotFound,  // no store file, or no grant under that id; nothing written
};

// Where a listing continues: the snapshot of the document the previous page came from, and the
// id of that page's last entry.
struct GrantPageCursor {
    std::array<std::uint8_t, 32> snapshot;
    GrantId last;

    // "v1.<snapshot hex>.<last hex>", lowercase.
    std::string to_token() const;
    // Three "."-separated pieces: exactly "v1", then 64 hexadecimal digits (either case) twice.
    static std::expected<GrantPageCursor, StoreError> from_token(std::string_view text);

    friend bool operator==(const GrantPageCursor&, const GrantPageCursor&) = default;
};

inline constexpr std::uint64_t max_grant_page_size = 1000;

class GrantPageRequest {
  public:
    // A page size from 1 to 1000.
    static std::expected<GrantPageRequest, StoreError> create(
        std::uint64_t page_size, std::optional<GrantPageCursor> cursor);

    std::uint64_t page_size() const { return page_size_; }
    const std::optional<GrantPageCursor>& cursor() const { return cursor_; }

  private:
    GrantPageRequest(std::uint64_t page_size, std::optional<GrantPageCursor> cursor)
        : page_size_(page_size), cursor_(std::move(cursor)) {}
    std::uint64_t page_size_;
    std::optional<GrantPageCursor> cursor_;
};

// Safe metadata of one stored grant: no digests, no approved set.
struct GrantSummary {
    GrantId id;
    std::string tool_id;
    std::string tool_version;
    PlatformId platform;
    std::string architecture;
    PermissionScope scope;
    std::uint64_t issued_at;
    std::optional<std::uint64_t> expires_at;
};

struct GrantPage {
    std::vector<GrantSummary> entries;           // ascending id order
    std::optional<GrantPageCursor> next_cursor;  // only when another grant follows
};

// The host-owned store of persistent grants: nothing but a path. Every operation goes to the
// file, under the lock file beside it, so store objects, threads and processes can share it.
class PermissionStore {
  public:
    // The path must be absolute. An existing file is read and must be valid; a missing one is
    // fine and nothing is created.
    static std::expected<PermissionStore, StoreError> open(std::string path);

    const std::string& path() const { return path_; }

    // The stored persistent grant for exactly this request, if it matches and has not expired
    // by `clock`.
    std::expected<std::optional<PermissionGrant>, StoreError> get(
        const PermissionRequest& request, const UnixClock& clock = system_unix_clock()) const;
    // Stores a persistent grant of this request under its grant id, replacing an equal id.
    std::expected<void, StoreError> put(const PermissionGrant& grant,
                                        const PermissionRequest& request) const;
    std::expected<RevokeOutcome, StoreError> revoke(const GrantId& id) const;
    // Empties the grant map of an existing store, keeping the file.
    std::expected<void, StoreError> revoke_all() const;
    std::expected<GrantPage, StoreError> list_page(const GrantPageRequest& request) const;

  private:
    explicit PermissionStore(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

}  // namespace halvern_permissions
