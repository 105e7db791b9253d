/*
 * Wraps the POSIX descriptor calls so that a result of -1 becomes an IoError built from errno,
 * with interrupted reads, writes, opens, syncs repeated. The single-step calls carry the loops
 * write_all and read_to_end, and the file helpers join those loops to open_at. A descriptor opened
 * here is held by a UniqueFd, so it is closed on the error paths too.
 */
#include "halvern_sys/io.hpp"

#include <unistd.h>

#include "halvern_sys/try.hpp"

namespace halvern_sys {

std::expected<std::size_t, IoError> read_some(int fd, std::span<char> buffer) {
    const ssize_t count =
        retry_on_interrupt([&] { return ::read(fd, buffer.data(), buffer.size()); });
    if (count < 0) {
        return std::unexpected(IoError::last_os_error());
    }
    return static_cast<std::size_t>(count);
}

std::expected<std::size_t, IoError> write_some(int fd, std::string_view bytes) {
    const ssize_t count =
        retry_on_interrupt([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (count < 0) {
        return std::unexpected(IoError::last_os_error());
    }
    return static_cast<std::size_t>(count);
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
    // A write may take only part of the data: if 4 of 10 bytes go out, the next round offers the
    // remaining 6. Empty input succeeds without a system call.
    while (!bytes.empty()) {
        const std::size_t written = HALVERN_TRY(write_some(fd, bytes));
        // Without this check a descriptor that keeps taking nothing would loop forever.
        if (written == 0) {
            return std::unexpected(IoError::from_kind(IoErrorKind::WriteZero));
        }
        bytes.remove_prefix(written);
    }
    return {};
}

std::expected<std::string, IoError> read_to_end(int fd, std::size_t limit) {
    std::string bytes;
    char buffer[65536];
    while (true) {
        const std::size_t count = HALVERN_TRY(read_some(fd, buffer));
        if (count == 0) {
            return bytes;
        }
        // The subtraction cannot wrap, because bytes never grows past limit. With a limit of 100
        // and 90 bytes held, a read of 10 still fits and one of 11 fails; what was read by then is
        // dropped.
        if (count > limit - bytes.size()) {
            return std::unexpected(IoError::from_kind(IoErrorKind::InvalidData));
        }
        bytes.append(buffer, count);
    }
}

std::expected<UniqueFd, IoError> open_at(int dirfd, const char* path, int flags, mode_t mode) {
    // Setting close-on-exec within the open itself leaves no moment in which another thread could
    // start a program that inherits the descriptor.
    const int fd =
        retry_on_interrupt([&] { return ::openat(dirfd, path, flags | O_CLOEXEC, mode); });
    if (fd < 0) {
        return std::unexpected(IoError::last_os_error());
    }
    return UniqueFd(fd);
}

std::expected<std::string, IoError> read_file_at(int dirfd, const char* path, int flags,
                                                 std::size_t limit) {
    // O_NOCTTY keeps a terminal opened by this path from becoming the controlling terminal of the
    // process.
    const UniqueFd file = HALVERN_TRY(open_at(dirfd, path, O_RDONLY | O_NOCTTY | flags));
    return read_to_end(file.get(), limit);
}

std::expected<std::string, IoError> read_file(const std::string& path, int flags,
                                              std::size_t limit) {
    return read_file_at(AT_FDCWD, path.c_str(), flags, limit);
}

std::expected<void, IoError> write_file_at(int dirfd, const char* path, std::string_view text) {
    // Neither O_CREAT nor O_TRUNC is given: a missing file is an error, and in a regular file any
    // old content beyond the new text stays.
    const UniqueFd file = HALVERN_TRY(open_at(dirfd, path, O_WRONLY | O_NOCTTY));
    return write_all(file.get(), text);
}

std::expected<void, IoError> sync_file(int fd) {
    if (retry_on_interrupt([&] { return ::fsync(fd); }) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    return {};
}

std::expected<void, IoError> sync_directory(std::string_view directory) {
    // The view need not end in a null byte, so it is copied into a string before its c_str() is
    // used.
    const std::string path(directory.empty() ? std::string_view(".") : directory);
    const UniqueFd handle = HALVERN_TRY(open_path(path, O_RDONLY | O_DIRECTORY));
    return sync_file(handle.get());
}

std::expected<Pipe, IoError> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace halvern_sys
