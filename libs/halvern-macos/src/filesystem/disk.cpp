// The disk reads of filesystem lowering: link walks and canonical paths.
#include "filesystem/disk.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "halvern_path/components.hpp"

namespace halvern_macos::filesystem {

using error::MacosFilesystemError;

std::expected<WalkOutcome, MacosFilesystemError> walk_for_symlinks(
    std::string_view path, std::optional<std::string_view> reported_path) {
    if (path.find('\0') != std::string_view::npos) {
        // The system would read a shorter path than the one the policy decided on.
        return std::unexpected(MacosFilesystemError::metadata(
            std::string(path), halvern_sys::IoError::from_os(EINVAL)));
    }
    std::string prefix;
    for (const halvern_path::Component& component : halvern_path::significant_components(path)) {
        // The prefix is rebuilt from names alone, each with a slash before it, so /a/b/c is
        // checked as /a, /a/b and /a/b/c. A path without names returns present with no disk read.
        if (component.kind != halvern_path::ComponentKind::Name) {
            continue;
        }
        prefix += '/';
        prefix += component.text;
        struct stat metadata {};
        // lstat looks at the last component itself, not at its target. The components before it
        // were checked in earlier rounds.
        if (::lstat(prefix.c_str(), &metadata) != 0) {
            // Saved at once, since later calls may overwrite errno.
            const int error_number = errno;
            // Only ENOENT means missing. Other failures, such as EACCES or ENOTDIR, are errors
            // that name the prefix where the walk stopped.
            if (error_number == ENOENT) {
                return WalkOutcome::missing;
            }
            return std::unexpected(MacosFilesystemError::metadata(
                prefix, halvern_sys::IoError::from_os(error_number)));
        }
        if (S_ISLNK(metadata.st_mode)) {
            return std::unexpected(MacosFilesystemError::symlink(
                reported_path ? std::string(*reported_path) : prefix));
        }
    }
    return WalkOutcome::present;
}

std::expected<std::string, halvern_sys::IoError> canonicalize(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(halvern_sys::IoError::from_os(EINVAL));
    }
    // With a null buffer realpath allocates the result with malloc, so it is released with free.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                               &std::free);
    if (!resolved) {
        return std::unexpected(halvern_sys::IoError::last_os_error());
    }
    return std::string(resolved.get());
}

// Uses stat, so a link to a directory counts as one. A path that does not exist is an error and
// not false.
std::expected<bool, halvern_sys::IoError> is_directory(const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(halvern_sys::IoError::from_os(EINVAL));
    }
    struct stat metadata {};
    if (::stat(path.c_str(), &metadata) != 0) {
        return std::unexpected(halvern_sys::IoError::last_os_error());
    }
    return S_ISDIR(metadata.st_mode);
}

}  // namespace halvern_macos::filesystem
