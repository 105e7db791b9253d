/*
 * File helpers for tests that need exact permission bits and must see symbolic links themselves,
 * hence lstat rather than stat.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "halvern_sys_testing/temporary_directory.hpp"

namespace halvern_permissions::testing {

using halvern_sys::testing::TemporaryDirectory;

// Small file helpers of the store tests: write with a mode, read back, inspect.
inline void write_file(const std::string& path, std::string_view bytes, mode_t mode = 0600) {
    // The temporary stream closes at the end of this statement, before chmod sets the mode
    // independently of the umask.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline mode_t mode_of(const std::string& path) {
    struct stat status {};
    // A failed lstat marks the test as failed but continues, returning 0 from the zeroed struct.
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

inline bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace halvern_permissions::testing
