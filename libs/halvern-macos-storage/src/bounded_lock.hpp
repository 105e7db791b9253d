#pragma once

// Taking a flock that another process may hold, without waiting on it for longer than a bound.
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace halvern_macos::process::launchd::storage {

// Tries `operation` (LOCK_SH or LOCK_EX) on `fd` until it is taken or `limit` has passed, with
// a round every millisecond. 0 once taken, else the last error (EWOULDBLOCK when it stayed held).
inline int lock_within(int fd, int operation, std::chrono::milliseconds limit) {
    constexpr auto round = std::chrono::milliseconds(1);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0) {
            return 0;
        }
        const int error = errno;
        if ((error != EWOULDBLOCK && error != EINTR) ||
            std::chrono::steady_clock::now() >= deadline) {
            return error;
        }
        std::this_thread::sleep_for(round);
    }
}

}  // namespace halvern_macos::process::launchd::storage
