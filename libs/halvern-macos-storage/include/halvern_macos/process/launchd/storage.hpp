#pragma once

// A launch's private storage directory and its error.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvern_sys/io_error.hpp"
#include "halvern_sys/unique_fd.hpp"

namespace halvern_macos::process::launchd::storage {

// The error of the private storage directory; every variant names the path concerned.
class StorageError {
  public:
    enum class Kind { Io, NotPrivate, Replaced, InvalidPath };

    static StorageError io(std::string path, halvern_sys::IoError source) {
        return StorageError(Kind::Io, std::move(path), std::move(source));
    }
    static StorageError not_private(std::string path) {
        return StorageError(Kind::NotPrivate, std::move(path), std::nullopt);
    }
    static StorageError replaced(std::string path) {
        return StorageError(Kind::Replaced, std::move(path), std::nullopt);
    }
    static StorageError invalid_path(std::string path) {
        return StorageError(Kind::InvalidPath, std::move(path), std::nullopt);
    }

    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }
    // The I/O error of Io; the other variants have no cause.
    const halvern_sys::IoError* cause() const { return source_ ? &*source_ : nullptr; }
    std::string message() const;

  private:
    StorageError(Kind kind, std::string path, std::optional<halvern_sys::IoError> source)
        : kind_(kind), path_(std::move(path)), source_(std::move(source)) {}

    Kind kind_;
    std::string path_;
    std::optional<halvern_sys::IoError> source_;
};

// Where every launch of this user keeps its storage: one directory in the system temporary
// directory, made by the host before its first launch and denied to every command, so that no
// command can reach the job file or the log of a later launch.
inline constexpr std::string_view root_prefix = "halvern-macos-storage-";

// The system temporary directory: `tmpdir` (the value of TMPDIR) when set, else "/tmp". A value
// that is not an absolute UTF-8 path is InvalidPath naming it.
std::expected<std::string, StorageError> temporary_directory(
    std::optional<std::string_view> tmpdir);

// The job file and the log, in the order they are captured and removed.
inline constexpr const char* job_file_name = "helper.plist";
inline constexpr const char* log_file_name = "helper.log";

// The longest path a launch names below the storage root, past the root's own: a slash, the
// launch directory's name (the session's prefix and random suffix), a slash and the job file's
// name. Every such path must be shorter than PATH_MAX, as the launcher and the helper open them
// by path.
inline constexpr std::size_t longest_launch_path_below_root = 1 + 27 + 1 + 12;

// The storage root in `temporary_directory`, created when missing (mode 0o700) and checked: a
// real directory, not a link, of the effective user and private to it. Its canonical path, which
// must be UTF-8 and short enough for the paths of a launch below it
// (`longest_launch_path_below_root`), else InvalidPath naming it.
std::expected<std::string, StorageError> prepare_root(const std::string& temporary_directory);

// A launch's private directory, held by descriptors from the moment it is captured, so that
// removal only ever unlinks the very entries that were checked. Releasing it removes nothing.
class Directory {
  public:
    struct Entry {
        std::string name;
        halvern_sys::UniqueFd descriptor;
    };

    // Opens the directory and its two entries and checks them: a private directory of the
    // effective user, each entry a regular file of that user with a single link.
    static std::expected<Directory, StorageError> capture(const std::string& path);

    // Removes the entries and the directory where they are still the captured ones. Stops at the
    // first error, so it can be retried; a directory already gone is success.
    std::expected<void, StorageError> cleanup() const;

    // Claims the directory for as long as this capture lives: a shared lock through its own
    // descriptor. The host claims its launch's directory until its job is released, the
    // helper's watcher (which outlives the job's cgroup, to end the launch when the host dies)
    // for as long as it lives; a directory nobody claims is what a sweep removes. Whether the
    // claim was taken: it is not while a sweep is removing the directory.
    bool hold_claim() const;
    // Waits, at most `limit`, until no other capture claims the directory (the watcher's): a
    // teardown that removed the storage has then also seen the last process of the launch end.
    // This capture's own claim is given up with the wait.
    void wait_until_unwatched(std::chrono::milliseconds limit) const;

    const std::string& path() const { return path_; }
    const std::vector<Entry>& entries() const { return entries_; }
    const std::string& name() const { return name_; }

  private:
    Directory() = default;

    std::string path_;
    std::vector<Entry> entries_;
    std::string name_;
    halvern_sys::UniqueFd parent_;
    halvern_sys::UniqueFd directory_;
};

// Makes the launch directory `name` (mode 0o700) in the storage root `root` and claims it before
// any sweep can see it: the returned descriptor of the new directory holds the claim until a
// capture of the directory claims it too. A name that exists already is EEXIST; a root or a new
// directory whose lock another process holds (the root's for longer than a second) is
// EWOULDBLOCK.
std::expected<halvern_sys::UniqueFd, halvern_sys::IoError> create_claimed_directory(
    const std::string& root, const std::string& name);

// Removes from the storage root `root` the launch directories (named `prefix` followed by
// `suffix_length` letters and digits, of the effective user and private to it) that nobody
// claims: a host or a watcher that died left them. `release_job` is asked first, with the
// directory's name, to remove what the launch's job left, whether or not the job file is still
// there (a job may have been started before someone unlinked it); a launch whose job it could
// not remove keeps its directory for a later sweep. Only the job file, the log and the directory
// itself are ever removed, never through a link, and never the root. While a launch directory is
// being made the sweep is skipped: the next one runs again.
void sweep_root(const std::string& root, std::string_view prefix, std::size_t suffix_length,
                const std::function<bool(const std::string& name)>& release_job);

enum class EntryPresence { Present, Absent };

// Whether `name` in the directory still refers to the object held by `held_fd`. A name that
// refers to anything else is Replaced.
std::expected<EntryPresence, StorageError> same_entry(int directory_fd, const std::string& name,
                                                      int held_fd, const std::string& entry_path);

// unlinkat; a name that no longer exists is success.
std::expected<void, StorageError> unlink(int directory_fd, const std::string& name, int flags,
                                         const std::string& entry_path);

}  // namespace halvern_macos::process::launchd::storage
