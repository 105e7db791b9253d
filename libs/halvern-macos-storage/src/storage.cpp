// Preparing, capturing and cleaning up a launch's private storage directory.
#include "halvern_macos/process/launchd/storage.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "bounded_lock.hpp"
#include "halvern_path/join.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys/kind_text.hpp"
#include "halvern_sys/try.hpp"
#include "halvern_text/utf8.hpp"

namespace halvern_macos::process::launchd::storage {

using halvern_sys::IoError;

namespace {

// The parent and the last component of an absolute path, judged by components: "/a/b/" has the
// parent "/a" and the name "b"; "/" and "/a/.." have no usable last component.
struct SplitPath {
    std::string parent;
    std::string name;
};

std::optional<SplitPath> split_path(std::string_view path) {
    // A NUL byte would silently cut the path short at the system call.
    if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::vector<std::string_view> components;
    for (std::string_view rest = path; !rest.empty();) {
        const auto end = rest.find('/');
        const auto component = rest.substr(0, end);
        if (!component.empty() && component != ".") {
            components.push_back(component);
        }
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    if (components.empty() || components.back() == "..") {
        return std::nullopt;
    }
    SplitPath split{"", std::string(components.back())};
    components.pop_back();
    for (const auto component : components) {
        split.parent.push_back('/');
        split.parent.append(component);
    }
    if (split.parent.empty()) {
        split.parent.push_back('/');
    }
    return split;
}

StorageError last_io_error(std::string path) {
    return StorageError::io(std::move(path), IoError::last_os_error());
}

using Kind = StorageError::Kind;

constexpr auto kTexts = std::to_array<halvern_sys::KindText<Kind>>({
    {Kind::Io, "Io", "macOS helper storage operation failed for {path:?}: {cause}"},
    {Kind::NotPrivate, "NotPrivate",
     "macOS helper storage is not a private owner directory: {path:?}"},
    {Kind::Replaced, "Replaced", "macOS helper storage entry was replaced: {path:?}"},
    {Kind::InvalidPath, "InvalidPath", "macOS helper storage path is invalid: {path:?}"},
});
static_assert(halvern_sys::well_formed(kTexts, {"path", "cause"}));

}  // namespace

std::string StorageError::message() const {
    return halvern_sys::render(kTexts, kind_, halvern_sys::field("path", path_),
                               halvern_sys::field("cause", source_ ? source_->message() : ""));
}

std::expected<std::string, StorageError> temporary_directory(
    std::optional<std::string_view> tmpdir) {
    if (!tmpdir) {
        return std::string("/tmp");
    }
    // Never a silent fallback: a host that set TMPDIR meant it, and the same value is what the
    // launch's temporary-directory scope resolves against. The paths the helper's job names must
    // be UTF-8, so a root that is not could only fail the launch later, after making things.
    if (!tmpdir->starts_with('/') || tmpdir->find('\0') != std::string_view::npos ||
        !halvern_text::is_valid_utf8(*tmpdir)) {
        return std::unexpected(StorageError::invalid_path(std::string(*tmpdir)));
    }
    return std::string(*tmpdir);
}

std::expected<std::string, StorageError> prepare_root(const std::string& temporary_directory) {
    std::string root = temporary_directory;
    if (!root.ends_with('/')) {
        root.push_back('/');
    }
    root += fmt::format("{}{}", root_prefix, ::geteuid());
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(StorageError::io(root, IoError::last_os_error()));
    }
    // Opened by its own name, not followed: a link here would move every launch's storage to
    // wherever it points. The checks and the canonical path then come from that one directory,
    // so nothing renamed into its place between them is taken for it.
    auto opened = halvern_sys::open_path(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!opened) {
        const auto code = opened.error().os_code();
        if (code == ELOOP || code == ENOTDIR) {
            return std::unexpected(StorageError::not_private(root));
        }
        return std::unexpected(StorageError::io(root, std::move(opened.error())));
    }
    struct stat status {};
    if (::fstat(opened->get(), &status) != 0) {
        return std::unexpected(StorageError::io(root, IoError::last_os_error()));
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 0077) != 0) {
        return std::unexpected(StorageError::not_private(root));
    }
    // The canonical path: it is the one the filesystem plan denies, and the launch directories
    // are made below it.
    char resolved[PATH_MAX];
    const std::string descriptor_path = fmt::format("/proc/self/fd/{}", opened->get());
    if (::realpath(descriptor_path.c_str(), resolved) == nullptr) {
        return std::unexpected(StorageError::io(root, IoError::last_os_error()));
    }
    // Reached through a link to a name that is not UTF-8: refused as the temporary directory
    // itself would be.
    if (!halvern_text::is_valid_utf8(resolved)) {
        return std::unexpected(StorageError::invalid_path(resolved));
    }
    // A root whose launch directories or their files would not fit in a path: refused before a
    // launch makes anything below it, which it could neither name to the launcher nor remove.
    if (std::string_view(resolved).size() + longest_launch_path_below_root >= PATH_MAX) {
        return std::unexpected(StorageError::invalid_path(resolved));
    }
    return std::string(resolved);
}

std::expected<Directory, StorageError> Directory::capture(const std::string& path) {
    const auto split = split_path(path);
    if (!split) {
        return std::unexpected(StorageError::invalid_path(path));
    }
    Directory directory;
    directory.path_ = path;
    directory.name_ = split->name;
    directory.parent_ = HALVERN_TRY(
        halvern_sys::open_path(split->parent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW),
        [&](IoError error) { return StorageError::io(split->parent, std::move(error)); });
    directory.directory_ =
        HALVERN_TRY(halvern_sys::open_at(directory.parent_.get(), split->name.c_str(),
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK),
                    [&](IoError error) { return StorageError::io(path, std::move(error)); });
    struct stat status {};
    if (::fstat(directory.directory_.get(), &status) != 0) {
        return std::unexpected(last_io_error(path));
    }
    if ((status.st_mode & 0077) != 0 || status.st_uid != ::geteuid()) {
        return std::unexpected(StorageError::not_private(path));
    }
    for (const char* name : {job_file_name, log_file_name}) {
        const auto entry_path = halvern_path::join(path, name);
        auto entry = halvern_sys::open_at(directory.directory_.get(), name,
                                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (!entry) {
            // A symbolic link in place of the entry is a replaced entry, not an I/O fault.
            if (entry.error().os_code() == ELOOP) {
                return std::unexpected(StorageError::replaced(entry_path));
            }
            return std::unexpected(StorageError::io(entry_path, entry.error()));
        }
        struct stat entry_status {};
        if (::fstat(entry->get(), &entry_status) != 0) {
            return std::unexpected(last_io_error(entry_path));
        }
        if (!S_ISREG(entry_status.st_mode) || entry_status.st_nlink != 1 ||
            entry_status.st_uid != status.st_uid) {
            return std::unexpected(StorageError::replaced(entry_path));
        }
        directory.entries_.push_back(Entry{name, std::move(*entry)});
    }
    return directory;
}

std::expected<void, StorageError> Directory::cleanup() const {
    const auto directory_presence =
        HALVERN_TRY(same_entry(parent_.get(), name_, directory_.get(), path_));
    if (directory_presence == EntryPresence::Absent) {
        return {};
    }
    for (const auto& entry : entries_) {
        const auto entry_path = halvern_path::join(path_, entry.name);
        const auto presence = HALVERN_TRY(
            same_entry(directory_.get(), entry.name, entry.descriptor.get(), entry_path));
        if (presence == EntryPresence::Present) {
            HALVERN_TRY(unlink(directory_.get(), entry.name, 0, entry_path));
        }
    }
    const auto still_present =
        HALVERN_TRY(same_entry(parent_.get(), name_, directory_.get(), path_));
    if (still_present == EntryPresence::Present) {
        return unlink(parent_.get(), name_, AT_REMOVEDIR, path_);
    }
    return {};
}

std::expected<EntryPresence, StorageError> same_entry(int directory_fd, const std::string& name,
                                                      int held_fd, const std::string& entry_path) {
    struct stat named {};
    if (::fstatat(directory_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return EntryPresence::Absent;
        }
        return std::unexpected(last_io_error(entry_path));
    }
    struct stat held {};
    if (::fstat(held_fd, &held) != 0) {
        return std::unexpected(last_io_error(entry_path));
    }
    if (named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
        return EntryPresence::Present;
    }
    return std::unexpected(StorageError::replaced(entry_path));
}

std::expected<void, StorageError> unlink(int directory_fd, const std::string& name, int flags,
                                         const std::string& entry_path) {
    if (::unlinkat(directory_fd, name.c_str(), flags) != 0 && errno != ENOENT) {
        return std::unexpected(last_io_error(entry_path));
    }
    return {};
}

bool Directory::hold_claim() const {
    return ::flock(directory_.get(), LOCK_SH | LOCK_NB) == 0;
}

void Directory::wait_until_unwatched(std::chrono::milliseconds limit) const {
    // The watcher ends within moments of seeing its storage gone; the bound only keeps a stuck
    // one from holding the teardown, which has nothing left to undo.
    (void)lock_within(directory_.get(), LOCK_EX, limit);
    (void)::flock(directory_.get(), LOCK_UN);
}

}  // namespace halvern_macos::process::launchd::storage
