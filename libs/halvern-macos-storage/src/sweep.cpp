// Claiming launch directories as they are made, and sweeping the ones nobody claims.
//
// A host claims its launch directory from the moment it makes it, and the helper's watcher claims
// it for as long as it watches; a claim is a shared lock on the directory, so it ends with the
// last process that held it, however that process ends. Making a directory and claiming it are
// two steps, so makers hold a shared lock on the storage root across them and a sweep takes the
// root's lock exclusively, without waiting: it never sees a directory between the two steps. A
// sweep holds the root for moments only, so a maker waits for its lock a second at most: a lock
// held longer is another process's (a command that may write where the root lies, say), and no
// launch may be made to wait on that.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "bounded_lock.hpp"
#include "halvern_macos/process/launchd/storage.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_macos::process::launchd::storage {

namespace {

using halvern_sys::IoError;
using halvern_sys::UniqueFd;

constexpr auto root_lock_limit = std::chrono::seconds(1);

bool is_letter_or_digit(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_launch_name(std::string_view name, std::string_view prefix, std::size_t suffix_length) {
    if (!name.starts_with(prefix) || name.size() != prefix.size() + suffix_length) {
        return false;
    }
    for (const char c : name.substr(prefix.size())) {
        if (!is_letter_or_digit(c)) {
            return false;
        }
    }
    return true;
}

// A real directory of the effective user, private to it.
bool private_directory(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & 0077) == 0;
}

bool regular_entry(int directory_fd, const char* name) {
    struct stat status {};
    return ::fstatat(directory_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(status.st_mode);
}

// The names in the root that a launch directory could have.
std::vector<std::string> launch_names(int root_fd, std::string_view prefix,
                                      std::size_t suffix_length) {
    std::vector<std::string> names;
    // A descriptor of its own: the listing owns and closes it.
    const int listing_fd = ::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) {
        return names;
    }
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        ::close(listing_fd);
        return names;
    }
    while (const dirent* entry = ::readdir(listing)) {
        if (is_launch_name(entry->d_name, prefix, suffix_length)) {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(listing);
    return names;
}

// Removes one unclaimed launch directory, held by `directory` (locked exclusively): its two
// entries where they are regular files, then the directory where its name is still it. Whatever
// else it holds keeps it in place.
void remove_launch_directory(int root_fd, const std::string& name, const UniqueFd& directory) {
    for (const char* entry : {job_file_name, log_file_name}) {
        if (regular_entry(directory.get(), entry)) {
            (void)::unlinkat(directory.get(), entry, 0);
        }
    }
    if (same_entry(root_fd, name, directory.get(), name).value_or(EntryPresence::Absent) ==
        EntryPresence::Present) {
        (void)::unlinkat(root_fd, name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

std::expected<UniqueFd, IoError> create_claimed_directory(const std::string& root,
                                                          const std::string& name) {
    const auto root_fd =
        HALVERN_TRY(halvern_sys::open_path(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    // Released with the descriptor: by then the directory is claimed.
    if (const int error = lock_within(root_fd.get(), LOCK_SH, root_lock_limit); error != 0) {
        return std::unexpected(IoError::from_os(error));
    }
    if (::mkdirat(root_fd.get(), name.c_str(), 0700) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    auto directory = halvern_sys::open_at(root_fd.get(), name.c_str(),
                                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
    // Only a sweep of ours locks a directory exclusively, and none runs while the root is held:
    // a lock here is another process's, which fails the launch rather than make it wait.
    if (!directory || ::flock(directory->get(), LOCK_SH | LOCK_NB) != 0) {
        const auto error = directory ? IoError::last_os_error() : std::move(directory.error());
        (void)::unlinkat(root_fd.get(), name.c_str(), AT_REMOVEDIR);
        return std::unexpected(error);
    }
    return directory;
}

void sweep_root(const std::string& root, std::string_view prefix, std::size_t suffix_length,
                const std::function<bool(const std::string& name)>& release_job) {
    auto root_fd = halvern_sys::open_path(root, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!root_fd || !private_directory(root_fd->get()) ||
        ::flock(root_fd->get(), LOCK_EX | LOCK_NB) != 0) {
        return;
    }
    for (const auto& name : launch_names(root_fd->get(), prefix, suffix_length)) {
        auto directory = halvern_sys::open_at(root_fd->get(), name.c_str(),
                                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
        // Claimed: a live host or watcher holds it.
        if (!directory || !private_directory(directory->get()) ||
            ::flock(directory->get(), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        if (release_job(name)) {
            remove_launch_directory(root_fd->get(), name, *directory);
        }
    }
}

}  // namespace halvern_macos::process::launchd::storage
