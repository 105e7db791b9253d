#pragma once

#include <utility>

namespace halvern_sys {

// Sole owner of one file descriptor; closes it when released. Move-only, so a descriptor is
// never closed twice or leaked on an early return.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    int release() { return std::exchange(fd_, -1); }
    // Closes the held descriptor (if any) and takes `fd`.
    void reset(int fd = -1);
    // Closes now and reports the close's own failure: 0, or the error number. A write whose
    // data must be on disk needs this answer; the destructor has nobody to give it to.
    int close();

  private:
    int fd_ = -1;
};

}  // namespace halvern_sys
