/*
 * Gives a test a directory of its own and small helpers to write, read and inspect files. TempDir
 * owns the directory, so paths built by file() are of use only while it lives.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace halvern_permissions::testing {

// A private directory for one test, removed with everything in it afterwards.
class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the six X's in place, so the string must be writable and afterwards
        // holds the real name.
        std::string pattern = (std::filesystem::temp_directory_path() / "halvern-store-XXXXXX");
        path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
        EXPECT_FALSE(path_.empty());
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

  private:
    std::string path_;
};

// The explicit chmod gives the exact mode, whatever the umask removed at creation.
inline void write_file(const std::string& path, std::string_view bytes, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The mask drops the file type bits: 0100600 becomes 0600.
inline mode_t mode_of(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// lstat does not follow links, so a dangling link counts as existing.
inline bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace halvern_permissions::testing
