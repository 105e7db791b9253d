#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "halvern_path/components.hpp"

namespace halvern_path::native {

// One host component as an owned value. Kinds order as ComponentKind does (prefix, root,
// current directory, parent, name); texts then order byte-wise, a shorter text before a longer
// one that extends it.
struct NativeComponentKey {
    ComponentKind kind;
    std::string text;  // only for Prefix and Name

    bool operator==(const NativeComponentKey&) const = default;
    std::strong_ordering operator<=>(const NativeComponentKey&) const = default;
};

NativeComponentKey component_key(const Component& component);

// Host equality of two components: same kind and, for prefix and name, the same bytes (no case
// folding, no Unicode normalisation).
bool components_equal(const Component& a, const Component& b);

// The host identity of a path: its components without "." components. Used for de-duplication
// and for ordering (a list that is a proper prefix of another sorts first, so /a < /a/b < /b,
// and every absolute key sorts before a relative key that starts with a name).
class NativePathKey {
  public:
    explicit NativePathKey(std::string_view path);

    const std::vector<NativeComponentKey>& components() const { return components_; }

    bool operator==(const NativePathKey&) const = default;
    std::strong_ordering operator<=>(const NativePathKey&) const = default;

  private:
    std::vector<NativeComponentKey> components_;
};

std::size_t hash_value(const NativePathKey& key);
// hash_value(NativePathKey(path)), without making the key: hashing many paths stays free of
// the allocations of their owned components.
std::size_t hash_native_path(std::string_view path);

}  // namespace halvern_path::native

namespace halvern_path {
using native::NativePathKey;
}

template <>
struct std::hash<halvern_path::native::NativePathKey> {
    std::size_t operator()(const halvern_path::native::NativePathKey& key) const {
        return halvern_path::native::hash_value(key);
    }
};
