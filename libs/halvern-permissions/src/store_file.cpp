#include "halvern_permissions/store_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <halvern_text/os_error.hpp>
#include <halvern_text/quote.hpp>
#include <memory>

#include "halvern_path/join.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_permissions {

namespace {

constexpr const char* not_owner_only = "permission store is accessible by group or other users";
constexpr const char* not_owned = "permission store is not owned by the current user";
constexpr const char* not_regular = "permission store is not a regular file";

// Process-wide, so two writes of one process never share a temporary name.
std::atomic<std::uint64_t> temp_counter{0};

StoreError write_error(int error_number) {
    return StoreError::write(halvern_text::os_error_text(error_number));
}

StoreError write_error(const halvern_sys::IoError& error) {
    return StoreError::write(error.message());
}

// The wrap for HALVERN_TRY that files a system error as a Write error.
constexpr auto as_write_error = [](const halvern_sys::IoError& error) {
    return write_error(error);
};

// The directory a store file or one of its parents lies in, as written; "" when it names none.
std::string parent_of(std::string_view path) {
    return halvern_path::parent_directory(path).value_or(std::string());
}

// mkdir -p with mode 0777 before the creation mask; an existing directory is fine. A directory
// made here is durable only once its parent's entries are on disk, so each parent is flushed.
std::expected<void, StoreError> create_directories(std::string_view directory) {
    if (directory.empty()) {
        return {};
    }
    std::string prefix;
    std::size_t start = 0;
    while (start <= directory.size()) {
        std::size_t end = directory.find('/', start);
        if (end == std::string_view::npos) {
            end = directory.size();
        }
        prefix.assign(directory.substr(0, end));
        start = end + 1;
        if (prefix.empty() || prefix.back() == '/') {
            continue;  // the root, or a repeated slash
        }
        if (::mkdir(prefix.c_str(), 0777) == 0) {
            HALVERN_TRY(halvern_sys::sync_directory(parent_of(prefix)), as_write_error);
            continue;
        }
        const int error_number = errno;
        struct stat status {};
        if (error_number == EEXIST && ::stat(prefix.c_str(), &status) == 0 &&
            S_ISDIR(status.st_mode)) {
            continue;
        }
        return std::unexpected(write_error(error_number));
    }
    return {};
}

std::expected<void, StoreError> check_mode(mode_t mode) {
    if ((mode & 0077) != 0) {
        return std::unexpected(StoreError::write(not_owner_only));
    }
    return {};
}

// Makes the read's or the write's error, for the failures whose variant depends on which looked.
using MakeError = StoreError (*)(std::string);

// A store or lock file opened without waiting: a FIFO's open waits for a writer and a device's
// may wait on the device, yet neither is a store. Whatever the path then names, what is judged
// afterwards is this descriptor, the one that is then read or locked.
std::expected<halvern_sys::UniqueFd, StoreError> open_without_waiting(const std::string& path,
                                                                      int flags, MakeError error) {
    auto file = halvern_sys::open_path(path, flags | O_NONBLOCK | O_NOCTTY, 0600);
    if (!file) {
        // Some of what is not a file cannot even be opened: a directory for writing, a socket, a
        // device on a file system mounted without devices. The refusal still says why. A link
        // that the open refused to follow keeps the open's own error.
        struct stat status {};
        const int follow = (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
        if (::fstatat(AT_FDCWD, path.c_str(), &status, follow) == 0 && !S_ISREG(status.st_mode) &&
            !S_ISLNK(status.st_mode)) {
            return std::unexpected(error(not_regular));
        }
        return std::unexpected(error(file.error().message()));
    }
    return std::move(*file);
}

// The mode bits of an opened file that may serve as a store or its lock: a regular file of this
// process's effective user. Mode bits alone are not enough: another user's private file, renamed
// into a directory anyone may write, would pass them with the grants its owner forged.
std::expected<mode_t, StoreError> owned_regular_file_mode(int file, MakeError error) {
    struct stat status {};
    if (::fstat(file, &status) != 0) {
        return std::unexpected(error(halvern_text::os_error_text(errno)));
    }
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(error(not_regular));
    }
    if (status.st_uid != ::geteuid()) {
        return std::unexpected(StoreError::write(not_owned));
    }
    return status.st_mode;
}

// The whole owner-only rule on one descriptor: a regular file of ours that no one else may access.
std::expected<void, StoreError> check_owner_only(int file, MakeError error) {
    return check_mode(HALVERN_TRY(owned_regular_file_mode(file, error)));
}

struct TemporaryFile {
    std::string path;
    halvern_sys::UniqueFd file;
};

// A fresh temporary sibling of the store: exclusive, no link followed, mode 0600. A name that is
// taken (a file left by a crashed process whose pid we now have, as happens in containers) moves
// on to the next counter value, a bounded number of times.
std::expected<TemporaryFile, StoreError> create_temporary_file(const std::string& path) {
    const long pid = static_cast<long>(::getpid());
    for (std::size_t attempt = 1;; ++attempt) {
        std::string temporary = temporary_path_for(path, pid, temp_counter.fetch_add(1));
        auto file =
            halvern_sys::open_path(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (file) {
            return TemporaryFile{std::move(temporary), std::move(*file)};
        }
        if (file.error().os_code() != EEXIST || attempt == temporary_name_attempts) {
            return std::unexpected(write_error(file.error()));
        }
    }
}

// The document into the temporary file, flushed to disk, then renamed over the store.
std::expected<void, StoreError> fill_and_rename(halvern_sys::UniqueFd& file,
                                                const std::string& temporary, std::string_view text,
                                                const std::string& path) {
    if (::fchmod(file.get(), 0600) != 0) {
        return std::unexpected(write_error(errno));
    }
    HALVERN_TRY(halvern_sys::write_all(file.get(), text), as_write_error);
    HALVERN_TRY(halvern_sys::sync_file(file.get()), as_write_error);
    if (const int error_number = file.close(); error_number != 0) {
        return std::unexpected(write_error(error_number));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return std::unexpected(write_error(errno));
    }
    return {};
}

// The error of a store path that is a symbolic link leading nowhere: nothing is made for it,
// since a file made at the link's own name would split the store from what the link names.
StoreError dangling_link(std::string_view path) {
    return StoreError::write(fmt::format("the store path is a symbolic link to a missing file: {}",
                                         halvern_text::quote(path)));
}

// Whether the path's own last component is a symbolic link (not followed); "not found" is no.
std::expected<bool, StoreError> is_symbolic_link(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        return S_ISLNK(status.st_mode);
    }
    if (errno == ENOENT || errno == ENOTDIR) {
        return false;
    }
    return std::unexpected(write_error(errno));
}

// The file a write replaces. A store path that is a symbolic link is written through: the host
// reads the file the link leads to, so a rename over the link itself would leave that file, and
// every grant a revoke meant to take, in place. Anything else is the path as given.
std::expected<std::string, StoreError> write_target(const std::string& path) {
    if (!HALVERN_TRY(is_symbolic_link(path))) {
        return path;
    }
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                               &std::free);
    if (!resolved) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return std::unexpected(dangling_link(path));
        }
        return std::unexpected(write_error(errno));
    }
    std::string target(resolved.get());
    // What the link leads to is judged as a store file is before anything replaces it: a link
    // must never steer the write onto a file that is not a private regular file of ours.
    HALVERN_TRY(ensure_owner_only_permissions(target));
    return target;
}

}  // namespace

std::string with_extension(std::string_view path, std::string_view extension) {
    const auto slash = path.rfind('/');
    const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    const auto dot = path.rfind('.');
    std::string result;
    if (dot != std::string_view::npos && dot > name_start) {
        result.assign(path.substr(0, dot + 1));
    } else {
        result.assign(path);
        result.push_back('.');
    }
    result.append(extension);
    return result;
}

std::string lock_path_for(std::string_view store_path) {
    return with_extension(store_path, "json.lock");
}

std::string temporary_path_for(std::string_view store_path, long pid, std::uint64_t counter) {
    return with_extension(store_path, fmt::format("json.tmp.{}.{}", pid, counter));
}

std::expected<StoreFileState, StoreError> store_file_state(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        return StoreFileState::Present;
    }
    if (errno == ENOENT || errno == ENOTDIR) {
        // A link to nothing is not an empty store: a put could only make a file the link's
        // readers never see, and a revoke through it would report a grant as not there.
        if (HALVERN_TRY(is_symbolic_link(path))) {
            return std::unexpected(dangling_link(path));
        }
        return StoreFileState::Missing;
    }
    return std::unexpected(write_error(errno));
}

std::expected<void, StoreError> ensure_owner_only_permissions(const std::string& path) {
    const halvern_sys::UniqueFd file =
        HALVERN_TRY(open_without_waiting(path, O_RDONLY, StoreError::write));
    return check_owner_only(file.get(), StoreError::write);
}

std::expected<StoreDocument, StoreError> read_document(const std::string& path) {
    // Links are followed: a store path that is a link is used as the host gave it.
    const halvern_sys::UniqueFd file =
        HALVERN_TRY(open_without_waiting(path, O_RDONLY, StoreError::read));
    HALVERN_TRY(check_owner_only(file.get(), StoreError::read));
    // Only the open had to be spared a wait. A network or user-space file system may honour the
    // flag on reads too, and fail a read that should simply wait for the data.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags == -1 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return std::unexpected(StoreError::read(halvern_text::os_error_text(errno)));
    }
    auto bytes = halvern_sys::read_to_end(file.get(), max_store_file_bytes);
    if (!bytes) {
        if (bytes.error().kind() == halvern_sys::IoErrorKind::InvalidData) {
            // The only reason a plain read gives invalid data: the cap was passed.
            return std::unexpected(StoreError::read(
                fmt::format("the file is larger than {} bytes", max_store_file_bytes)));
        }
        return std::unexpected(StoreError::read(bytes.error().message()));
    }
    return parse_store_document(*bytes);
}

std::expected<void, StoreError> write_document(const std::string& path,
                                               const StoreDocument& document) {
    const std::string target = HALVERN_TRY(write_target(path));
    const std::string directory = parent_of(target);
    HALVERN_TRY(create_directories(directory));
    const std::string text = store_document_text(document);
    // Beside the file replaced, so that the rename stays within one directory and one file system.
    TemporaryFile created = HALVERN_TRY(create_temporary_file(target));
    if (auto replaced = fill_and_rename(created.file, created.path, text, target); !replaced) {
        // Made exclusively under our pid and counter, so the name is ours alone: removing it
        // never takes another writer's file.
        ::unlink(created.path.c_str());
        return replaced;
    }
    // A rename is durable only once its directory is on disk too. The new store is already in
    // place, so the caller must not take this failure for an untouched old store.
    if (auto synced = halvern_sys::sync_directory(directory); !synced) {
        return std::unexpected(StoreError::write(fmt::format(
            "the new store is in place, but its directory could not be flushed to disk, so the "
            "change may not survive a power loss: {}",
            synced.error().message())));
    }
    return ensure_owner_only_permissions(target);
}

FileLock::~FileLock() {
    if (descriptor_) {
        ::flock(descriptor_.get(), LOCK_UN);
    }
}

std::expected<FileLock, StoreError> acquire_file_lock(const std::string& store_path) {
    const std::string lock_path = lock_path_for(store_path);
    HALVERN_TRY(create_directories(parent_of(lock_path)));
    halvern_sys::UniqueFd file = HALVERN_TRY(
        open_without_waiting(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW, StoreError::write));
    // Judged before the mode is tightened, so that nothing but a file of ours is ever changed.
    HALVERN_TRY(owned_regular_file_mode(file.get(), StoreError::write));
    // On the descriptor, not the path: the path may be swapped for a link after the open.
    if (::fchmod(file.get(), 0600) != 0) {
        return std::unexpected(write_error(errno));
    }
    // A file system may take the change of mode and ignore it, so the rule is checked again.
    HALVERN_TRY(check_owner_only(file.get(), StoreError::write));
    // An interrupted wait is reported, not retried.
    if (::flock(file.get(), LOCK_EX) != 0) {
        return std::unexpected(StoreError::lock(halvern_text::os_error_text(errno)));
    }
    return FileLock(std::move(file));
}

std::expected<std::optional<LockedDocument>, StoreError> read_existing_locked(
    const std::string& store_path) {
    const StoreFileState state = HALVERN_TRY(store_file_state(store_path));
    if (state == StoreFileState::Missing) {
        return std::nullopt;
    }
    FileLock lock = HALVERN_TRY(acquire_file_lock(store_path));
    StoreDocument document = HALVERN_TRY(read_document(store_path));
    return LockedDocument{std::move(lock), std::move(document)};
}

}  // namespace halvern_permissions
