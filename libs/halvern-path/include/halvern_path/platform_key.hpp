#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern_path {

// Path rules of the platform a configuration text is written for, chosen per call: POSIX rules,
// or (with `windows` set) Windows rules, which fold separators, prefixes and letter case. They
// apply to configuration text only; paths the sandbox enforces follow the host rules.

// POSIX: non-empty and starting with "/". Windows: starts with two separators ("\\" or "//"), or
// with an ASCII letter, ":" and a separator. A single leading separator or a bare drive is not
// absolute under Windows rules.
bool is_absolute_text(std::string_view text, bool windows);

// True when a piece of the text, cut at "/" (and also at "\" under Windows rules), is exactly
// "..". Nothing is trimmed.
bool contains_parent_traversal_text(std::string_view text, bool windows);

struct PlatformComponentKey {
    enum class Kind { Prefix, Root, ParentDir, Name };

    Kind kind;
    std::string text;  // only for Prefix and Name

    bool operator==(const PlatformComponentKey&) const = default;
};

// The target identity of a path text: its components under the chosen rules plus the rule flag,
// so keys built under different rules never compare equal.
class PlatformPathKey {
  public:
    PlatformPathKey(std::string_view text, bool windows);

    bool windows() const { return windows_; }
    const std::vector<PlatformComponentKey>& components() const { return components_; }

    bool operator==(const PlatformPathKey&) const = default;

  private:
    bool windows_;
    std::vector<PlatformComponentKey> components_;
};

std::size_t hash_value(const PlatformPathKey& key);

}  // namespace halvern_path

template <>
struct std::hash<halvern_path::PlatformPathKey> {
    std::size_t operator()(const halvern_path::PlatformPathKey& key) const {
        return halvern_path::hash_value(key);
    }
};
