#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "halvern_permissions/store_document.hpp"
#include "halvern_permissions/store_error.hpp"
#include "halvern_sys/unique_fd.hpp"

namespace halvern_permissions {

// The files of one store on disk. Every descriptor opened here is close-on-exec, so a command
// launched meanwhile by another thread can never hold the store or its temporary file.

// The path with its extension replaced: the text after the file name's last dot, unless that
// dot starts the name; a name without one gets "." and the new extension appended. So
// /x/grants, /x/grants.json and /x/grants.db all give /x/grants.json.lock.
std::string with_extension(std::string_view path, std::string_view extension);
std::string lock_path_for(std::string_view store_path);
std::string temporary_path_for(std::string_view store_path, long pid, std::uint64_t counter);

// How many counter values one write tries when the temporary name it took is already there.
inline constexpr std::size_t temporary_name_attempts = 1000;

enum class StoreFileState { Present, Missing };

// Whether a store file exists (links followed). Only "not found" (ENOENT, ENOTDIR) means
// missing: any other failure is an error, so that an unreadable store is never mistaken for an
// empty one and overwritten, and a revoke never reports success it did not achieve. A symbolic
// link that leads to no file is an error naming it, for the same reasons.
std::expected<StoreFileState, StoreError> store_file_state(const std::string& path);

// The owner-only rule, which the store file and the lock file both meet: a regular file (never a
// FIFO, device or directory), owned by this process's effective user, with no group or other
// permission bits. It is judged on a descriptor opened without waiting (links followed), so the
// file judged is the one then used and a FIFO is refused instead of waited on. A Write error
// otherwise.
std::expected<void, StoreError> ensure_owner_only_permissions(const std::string& path);

// The largest store file that is read: thousands of grants fit many times over, and a larger
// file is refused as a read error before it is parsed, so it can never exhaust memory.
inline constexpr std::size_t max_store_file_bytes = std::size_t{16} << 20;

// Owner-only check, read, parse and check of the whole file, all on one descriptor. Anything but a
// regular file is a Read error; the rest of the owner-only rule gives Write errors.
std::expected<StoreDocument, StoreError> read_document(const std::string& path);

// Replaces the store whole. A store path that is a symbolic link is written through: the file
// the link leads to is checked by the owner-only rule and replaced, the temporary file lies
// beside it, its directory is flushed, and the link stays; a link to nothing is refused and
// nothing is made. Otherwise the path itself is replaced. The pretty text goes to a fresh
// temporary sibling (exclusive,
// no link followed, mode 0600; a name already taken moves on to the next counter value), is
// flushed to disk, renamed over the store, and the directory is flushed so the rename survives a
// power loss. Directories it creates are flushed into their parents. A failure before the rename
// leaves the old store untouched and removes the temporary file; a failure after it says that
// the new store is in place.
std::expected<void, StoreError> write_document(const std::string& path,
                                               const StoreDocument& document);

// An exclusive flock on the lock file beside the store, released when the handle goes. Each
// acquisition opens its own descriptor, so threads of one process exclude each other exactly as
// processes do.
class FileLock {
  public:
    FileLock(FileLock&& other) noexcept = default;
    FileLock& operator=(FileLock&&) = delete;
    FileLock(const FileLock&) = delete;
    ~FileLock();

    int descriptor() const { return descriptor_.get(); }

  private:
    friend std::expected<FileLock, StoreError> acquire_file_lock(const std::string& store_path);
    explicit FileLock(halvern_sys::UniqueFd descriptor) : descriptor_(std::move(descriptor)) {}
    halvern_sys::UniqueFd descriptor_;
};

// Creates the lock file (mode 0600) and its directory when missing, checks it by the owner-only
// rule (tightening its mode first, but only once it is a regular file of ours), then blocks until
// the lock is granted. Setup failures are Write errors, the lock call's own failure a Lock error.
std::expected<FileLock, StoreError> acquire_file_lock(const std::string& store_path);

struct LockedDocument {
    FileLock lock;
    StoreDocument document;
};

// The opening of every operation but put: nothing when there is no store file (and then no lock
// file is created either), else the document read under the lock, still held.
std::expected<std::optional<LockedDocument>, StoreError> read_existing_locked(
    const std::string& store_path);

}  // namespace halvern_permissions
