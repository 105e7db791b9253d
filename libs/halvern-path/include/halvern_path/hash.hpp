#pragma once

#include <cstddef>

namespace halvern_path {

// Mixes `value` into `seed`, so that keys made of several parts hash by all of them.
inline void hash_combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace halvern_path
