#pragma once

#include <fcntl.h>

#include <expected>
#include <string>

namespace halvern_platform::detail {

// The whole content of a small file (a /proc or cgroupfs entry), opened relative to `dirfd`
// (AT_FDCWD for a plain path). An error number on failure.
std::expected<std::string, int> read_file_text(int dirfd, const char* path);

// Writes all of `text` to an existing file; 0 or an error number.
int write_file_text(int dirfd, const char* path, std::string_view text);

}  // namespace halvern_platform::detail
