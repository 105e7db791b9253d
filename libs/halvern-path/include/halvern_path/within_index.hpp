#pragma once

// Which of many base paths a path lies within, found through the path's own ancestors.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvern_path {

// Base paths filed by their normalised text, each under a number of the caller's choice. Asking
// which bases contain a path looks up the path and each of its ancestors, so it costs what the
// path's depth and the answer cost, not what the number of bases costs. Every answer is exactly
// that of `is_within` asked of each base in turn.
class WithinIndex {
  public:
    void insert(std::string_view base, std::size_t id);

    // The ids of every base that `path` lies within (`is_within(path, base)`), ascending, each
    // once.
    std::vector<std::size_t> containing(std::string_view path) const;

    // Whether any base contains `path`.
    bool any_contains(std::string_view path) const;

  private:
    template <typename Visit>
    void visit_containing(std::string_view path, Visit&& visit) const;

    // Absolute bases by their normalised text: one string per path, since names hold no "/".
    std::unordered_map<std::string, std::vector<std::size_t>> absolute_;
    // Relative bases (an empty one included), which only relative paths can lie within.
    std::vector<std::pair<std::string, std::size_t>> relative_;
};

}  // namespace halvern_path
