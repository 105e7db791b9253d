/*
 * Keeps persistent grants in one JSON file, keyed by the digest of the request they were given
 * for. Each operation reads the file anew, and the store object itself holds just the path, so
 * processes sharing a file see each other's changes. Changes are made by reading, altering and
 * rewriting the whole document under the file lock. A missing file counts as an empty store for
 * get, revoke and revoke_all, and put is the call that creates it.
 */
#include "halvern_permissions/store.hpp"

#include "halvern_permissions/store_document.hpp"
#include "halvern_permissions/store_file.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_permissions {

namespace {

// Compares the recorded identity field by field on top of the digest, so a record whose fields
// were altered under an unchanged key is not served.
bool serves(const StoredGrant& stored, const PermissionRequest& request,
            const std::string& digest) {
    return stored.request_digest == digest && stored.tool_id == request.tool_id() &&
           stored.tool_version == request.tool_version() &&
           stored.manifest_digest == request.manifest_digest() &&
           stored.config_digest == request.config_digest() &&
           stored.platform == request.platform() && stored.architecture == request.architecture();
}

}  // namespace

std::expected<PermissionStore, StoreError> PermissionStore::open(std::string path) {
    if (!path.starts_with('/')) {
        return std::unexpected(StoreError::relative_path(std::move(path)));
    }
    const StoreFileState state = HALVERN_TRY(store_file_state(path));
    if (state == StoreFileState::Present) {
        // The document is read only to be thrown away: a damaged or unreadable store is reported
        // here and not at the first lookup.
        HALVERN_TRY(read_document(path));
    }
    return PermissionStore(std::move(path));
}

std::expected<std::optional<PermissionGrant>, StoreError> PermissionStore::get(
    const PermissionRequest& request, const UnixClock& clock) const {
    // The lock is held only while reading.
    std::optional<StoreDocument> document;
    {
        std::optional<LockedDocument> locked = HALVERN_TRY(read_existing_locked(path_));
        if (!locked) {
            return std::nullopt;
        }
        document = std::move(locked->document);
    }
    const std::string digest = request.digest();
    const auto found = document->grants.find(digest);
    if (found == document->grants.end()) {
        return std::nullopt;
    }
    const StoredGrant& stored = found->second;
    auto grant = PermissionGrant::from_stored(stored.request_digest, stored.approved, stored.scope,
                                              stored.expires_at, stored.issued_at);
    // The expiry second itself is already too late: with expires_at 1000, a clock at 999 serves
    // the grant and one at 1000 does not. No expiry means it never runs out.
    const bool unexpired = !stored.expires_at || clock.now_seconds() < *stored.expires_at;
    // A record that fails any of these tests gives the same empty result as no record, and it
    // stays in the file.
    if (!serves(stored, request, digest) || stored.scope != PermissionScope::Persistent ||
        !grant.matches(request) || !unexpired) {
        return std::nullopt;
    }
    return grant;
}

std::expected<void, StoreError> PermissionStore::put(const PermissionGrant& grant,
                                                     const PermissionRequest& request) const {
    // Checked before any file is touched, so a grant made for another request leaves no trace on
    // disk.
    if (!grant.matches(request)) {
        return std::unexpected(StoreError(StoreError::Kind::GrantMismatch));
    }
    if (grant.scope() != PermissionScope::Persistent) {
        return std::unexpected(StoreError(StoreError::Kind::NotPersistent));
    }
    // A link leading nowhere is refused before the lock file is made: nothing is made for it.
    HALVERN_TRY(store_file_state(path_));
    const FileLock lock = HALVERN_TRY(acquire_file_lock(path_));
    StoreDocument document;
    // Looked up again under the lock, because another process may have created the store since the
    // first look. Relying on the earlier answer would overwrite its grants with a document holding
    // only this one.
    const StoreFileState state = HALVERN_TRY(store_file_state(path_));
    if (state == StoreFileState::Present) {
        document = HALVERN_TRY(read_document(path_));
    }
    StoredGrant record{
        .request_digest = grant.request_digest(),
        .tool_id = request.tool_id(),
        .tool_version = request.tool_version(),
        .manifest_digest = request.manifest_digest(),
        .config_digest = request.config_digest(),
        .platform = request.platform(),
        .architecture = request.architecture(),
        .approved = grant.approved(),
        .scope = PermissionScope::Persistent,
        .expires_at = grant.expires_at(),
        .issued_at = grant.issued_at(),
    };
    // A grant already stored for the same request is replaced, so there is at most one per digest.
    document.grants.insert_or_assign(request.digest(), std::move(record));
    return write_document(path_, document);
}

std::expected<RevokeOutcome, StoreError> PermissionStore::revoke(const GrantId& id) const {
    // locked owns the lock until the function returns, so no other writer that takes it can slip
    // in between this read and the write below.
    std::optional<LockedDocument> locked = HALVERN_TRY(read_existing_locked(path_));
    if (!locked) {
        return RevokeOutcome::NotFound;
    }
    StoreDocument& document = locked->document;
    // Nothing is written when the id is unknown, which leaves the file as it was.
    if (document.grants.erase(id.to_hex()) == 0) {
        return RevokeOutcome::NotFound;
    }
    HALVERN_TRY(write_document(path_, document));
    return RevokeOutcome::Revoked;
}

std::expected<void, StoreError> PermissionStore::revoke_all() const {
    std::optional<LockedDocument> locked = HALVERN_TRY(read_existing_locked(path_));
    if (!locked) {
        return {};
    }
    StoreDocument& document = locked->document;
    // Only the grants go. The file stays, rewritten with an empty grants object.
    document.grants.clear();
    return write_document(path_, document);
}

}  // namespace halvern_permissions
