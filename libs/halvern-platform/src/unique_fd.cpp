#include "halvern_platform/unique_fd.hpp"

#include <unistd.h>

namespace halvern_platform {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        // close may report EINTR on some systems, but the descriptor is released either way on
        // Linux; retrying could close a descriptor another thread just received.
        ::close(fd_);
    }
    fd_ = fd;
}

}  // namespace halvern_platform
