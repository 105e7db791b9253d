#include <unistd.h>

#include "halvern_backend_api/child.hpp"
#include "halvern_backend_api/execution_error.hpp"

namespace halvern_backend_api::execution {

namespace {

constexpr const char* kPrefixes[] = {
    "sandbox preparation failed: ", "sandbox launch failed: ",      "sandbox status check failed: ",
    "sandbox wait failed: ",        "sandbox termination failed: ",
};

}  // namespace

std::string SandboxExecutionError::message() const {
    return kPrefixes[static_cast<std::size_t>(kind_)] + inner_.message();
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void OwnedFd::reset() {
    if (fd_ >= 0) {
        // The descriptor is gone whatever close reports; retrying could close a reused number.
        ::close(std::exchange(fd_, -1));
    }
}

}  // namespace halvern_backend_api::execution
