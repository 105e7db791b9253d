/*
 * Reads and writes small files whole through raw system calls, reporting failures as errno values.
 */
#include "file_text.hpp"

#include <unistd.h>

#include <cerrno>

#include "halvern_platform/unique_fd.hpp"

namespace halvern_platform::detail {

std::expected<std::string, int> read_file_text(int dirfd, const char* path) {
    UniqueFd fd(::openat(dirfd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return std::unexpected(errno);
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        // Read until end of file instead of asking for the size first, because /proc files report
        // a size of zero.
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(errno);
        }
        if (count == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

int write_file_text(int dirfd, const char* path, std::string_view text) {
    // Without O_CREAT a missing file is an error, and without O_TRUNC existing content beyond the
    // written text stays.
    UniqueFd fd(::openat(dirfd, path, O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        return errno;
    }
    while (!text.empty()) {
        const ssize_t count = ::write(fd.get(), text.data(), text.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        // A write may take only part of the text; the loop goes on with the rest.
        text.remove_prefix(static_cast<std::size_t>(count));
    }
    return 0;
}

}  // namespace halvern_platform::detail
