// The set of allowed pathname sockets of one network plan.
#include "network/unix_socket_paths.hpp"

#include <algorithm>

#include "filesystem/disk.hpp"
#include "halvern_path/lexical.hpp"

namespace halvern_macos::network {

void UnixSocketPathSet::add(std::string_view path) {
    std::string lexical = halvern_path::normalize_lexical_path(path);
    // A socket that cannot be resolved is kept as written: it may be created after the launch.
    if (auto canonical = filesystem::canonicalize(lexical)) {
        lexical = halvern_path::normalize_lexical_path(*canonical);
    }
    if (keys_.insert(halvern_path::NativePathKey(lexical)).second) {
        paths_.push_back(std::move(lexical));
    }
}

std::vector<std::string> UnixSocketPathSet::finish() && {
    std::ranges::stable_sort(paths_, [](const std::string& a, const std::string& b) {
        return halvern_path::NativePathKey(a) < halvern_path::NativePathKey(b);
    });
    return std::move(paths_);
}

}  // namespace halvern_macos::network
