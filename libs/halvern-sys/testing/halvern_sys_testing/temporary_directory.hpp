#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace halvern_sys::testing {

// A fresh directory under the system temporary directory, removed with everything in it. Its
// path is canonical, so code that refuses links in a path sees none.
class TemporaryDirectory {
  public:
    TemporaryDirectory() {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/halvern-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        path_ = std::filesystem::canonical(pattern).string();
    }
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& path() const { return path_; }
    std::string join(std::string_view name) const { return path_ + "/" + std::string(name); }
    // Writes `content` to the file `name` here, made or emptied first, and returns its path.
    std::string write(std::string_view name, std::string_view content) const {
        const std::string file = join(name);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + file);
        }
        return file;
    }

  private:
    std::string path_;
};

}  // namespace halvern_sys::testing
