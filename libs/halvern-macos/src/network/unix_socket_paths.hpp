#pragma once

// The allowed pathname sockets of one network plan.
#include <string>
#include <unordered_set>
#include <vector>

#include "halvern_path/native_key.hpp"

namespace halvern_macos::network {

// The allowed pathname sockets of one plan: each resolved to its canonical path where it exists
// (a socket that does not exist yet keeps its lexical form), unique by path key, the first
// spelling winning.
class UnixSocketPathSet {
  public:
    void add(std::string_view path);

    // The paths in path-key order.
    std::vector<std::string> finish() &&;

  private:
    std::vector<std::string> paths_;
    std::unordered_set<halvern_path::NativePathKey> keys_;
};

}  // namespace halvern_macos::network
