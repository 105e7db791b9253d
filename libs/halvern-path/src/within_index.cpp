/*
 * Files base paths under ids and finds those that contain a given path. Absolute bases sit in a
 * hash map by normalised text and are found by looking up the path's ancestors; relative bases sit
 * in a list and are tested one by one. Both queries share one walk, which may report an id more
 * than once, so the listing query sorts and removes repeats.
 */
#include "halvern_path/within_index.hpp"

#include <algorithm>

#include "halvern_path/lexical.hpp"

namespace halvern_path {

void WithinIndex::insert(std::string_view base, std::size_t id) {
    // A base with a ".." component contains nothing.
    if (contains_parent_traversal(base)) {
        return;
    }
    std::string normalized = normalize_lexical_path(base);
    if (normalized.starts_with('/')) {
        absolute_[std::move(normalized)].push_back(id);
    } else {
        // Kept as written, since is_within splits the base itself. An empty base and "." end up
        // here too.
        relative_.emplace_back(std::string(base), id);
    }
}

template <typename Visit>
void WithinIndex::visit_containing(std::string_view path, Visit&& visit) const {
    if (contains_parent_traversal(path)) {
        return;
    }
    for (const auto& [base, id] : relative_) {
        if (is_within(path, base)) {
            visit(id);
        }
    }
    const std::string normalized = normalize_lexical_path(path);
    // A relative path cannot lie within an absolute base, so the walk ends once the relative ones
    // are tested.
    if (!normalized.starts_with('/') || absolute_.empty()) {
        return;
    }
    // The normalised path is "/" or "/a/b...": its ancestors end just before each later "/".
    const auto look_up = [&](std::string_view ancestor) {
        if (const auto found = absolute_.find(std::string(ancestor)); found != absolute_.end()) {
            for (const std::size_t id : found->second) {
                visit(id);
            }
        }
    };
    // "/a/b/c" looks up "/", then "/a" and "/a/b" in the loop, and last itself.
    look_up("/");
    for (std::size_t slash = normalized.find('/', 1); slash != std::string::npos;
         slash = normalized.find('/', slash + 1)) {
        look_up(std::string_view(normalized).substr(0, slash));
    }
    // For "/" itself the first lookup was already the whole path; a second would report its ids
    // twice.
    if (normalized.size() > 1) {
        look_up(normalized);
    }
}

std::vector<std::size_t> WithinIndex::containing(std::string_view path) const {
    std::vector<std::size_t> ids;
    visit_containing(path, [&ids](std::size_t id) { ids.push_back(id); });
    // unique removes only neighbouring repeats, so the sort must come first.
    std::ranges::sort(ids);
    const auto repeated = std::ranges::unique(ids);
    ids.erase(repeated.begin(), repeated.end());
    return ids;
}

bool WithinIndex::any_contains(std::string_view path) const {
    bool found = false;
    visit_containing(path, [&found](std::size_t) { found = true; });
    return found;
}

}  // namespace halvern_path
