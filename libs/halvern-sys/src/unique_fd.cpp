#include "halvern_sys/unique_fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace halvern_sys {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        // close may report EINTR, but on Linux the descriptor is released either way; retrying
        // could close a descriptor another thread has just been given.
        ::close(fd_);
    }
    fd_ = fd;
}

int UniqueFd::close() {
    if (fd_ < 0) {
        return 0;
    }
    const int result = ::close(std::exchange(fd_, -1));
    // EINTR still released the descriptor (see reset), and nothing is known to be lost.
    return result == 0 || errno == EINTR ? 0 : errno;
}

}  // namespace halvern_sys
