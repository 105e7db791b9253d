#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "halvern_sys/io_error.hpp"
#include "halvern_sys/unique_fd.hpp"

namespace halvern_sys {

// Calls `call` again while it fails with EINTR: a signal that interrupts a system call is not a
// failure of that call. Returns the last result; `errno` is that call's.
template <class Call>
auto retry_on_interrupt(Call&& call) {
    while (true) {
        auto result = call();
        if (result != -1 || errno != EINTR) {
            return result;
        }
    }
}

// The most that the whole-file and read-to-end helpers take unless told otherwise.
inline constexpr std::size_t default_read_limit = std::size_t{64} << 20;

// One read of at most `buffer.size()` bytes; 0 is end of file.
std::expected<std::size_t, IoError> read_some(int fd, std::span<char> buffer);
// One write of at most `bytes.size()` bytes.
std::expected<std::size_t, IoError> write_some(int fd, std::string_view bytes);
// Writes every byte. A write that takes nothing is `WriteZero`.
std::expected<void, IoError> write_all(int fd, std::string_view bytes);
// Reads until end of file. More than `limit` bytes is `InvalidData`, so a hostile or runaway
// file cannot exhaust memory.
std::expected<std::string, IoError> read_to_end(int fd, std::size_t limit = default_read_limit);

// Opens `path` relative to `dirfd` (AT_FDCWD for a plain path), always close-on-exec. The
// caller says whether a symlink is followed: pass O_NOFOLLOW where it must not be.
std::expected<UniqueFd, IoError> open_at(int dirfd, const char* path, int flags, mode_t mode = 0);
inline std::expected<UniqueFd, IoError> open_path(const std::string& path, int flags,
                                                  mode_t mode = 0) {
    return open_at(AT_FDCWD, path.c_str(), flags, mode);
}

// The whole content of a file opened relative to `dirfd` with `flags` (O_RDONLY by default;
// add O_NOFOLLOW to refuse a symlink).
std::expected<std::string, IoError> read_file_at(int dirfd, const char* path, int flags = 0,
                                                 std::size_t limit = default_read_limit);
std::expected<std::string, IoError> read_file(const std::string& path, int flags = 0,
                                              std::size_t limit = default_read_limit);
// Writes all of `text` to an existing file (a cgroupfs or procfs entry) relative to `dirfd`.
std::expected<void, IoError> write_file_at(int dirfd, const char* path, std::string_view text);

// Data and metadata of the file on stable storage.
std::expected<void, IoError> sync_file(int fd);
// The directory's entries on stable storage: a rename is durable only once its directory is.
// An empty path is the current directory.
std::expected<void, IoError> sync_directory(std::string_view directory);

// A pipe whose two ends are close-on-exec: [0] reads, [1] writes.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};
std::expected<Pipe, IoError> make_pipe();

}  // namespace halvern_sys
