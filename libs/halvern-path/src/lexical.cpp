/*
 * Compares, normalises and resolves paths by their text alone. Comparisons split both sides into
 * components without "." and match these pairwise, so "/a//b/" equals "/a/b" while "/ab" is not
 * inside "/a". A ".." is not folded away: normalising keeps it, containment answers false when
 * either side has one, and resolving rejects it in the declared path. Results that carry a path
 * come back as new strings.
 */
#include "halvern_path/lexical.hpp"

#include <algorithm>

#include "halvern_path/components.hpp"
#include "halvern_path/native_key.hpp"
#include "halvern_sys/kind_text.hpp"

namespace halvern_path {

namespace {

bool has_parent(const std::vector<Component>& components) {
    return std::ranges::any_of(
        components, [](const Component& c) { return c.kind == ComponentKind::ParentDir; });
}

// Whether `run` equals the components of `whole` that start at `offset`, pairwise.
bool run_matches(const std::vector<Component>& whole, std::size_t offset,
                 const std::vector<Component>& run) {
    // There is no bounds check here: callers first make sure that `whole` has at least offset +
    // run.size() components.
    for (std::size_t i = 0; i < run.size(); ++i) {
        if (!native::components_equal(whole[offset + i], run[i])) {
            return false;
        }
    }
    return true;
}

using ResolutionKind = PathResolutionError::Kind;

constexpr auto kResolutionTexts = std::to_array<halvern_sys::KindText<ResolutionKind>>({
    {ResolutionKind::Empty, "Empty", "path declaration is empty"},
    {ResolutionKind::ContainsNul, "ContainsNul", "path declaration contains NUL"},
    {ResolutionKind::ParentTraversal, "ParentTraversal",
     "path declaration contains parent traversal"},
});
static_assert(halvern_sys::well_formed(kResolutionTexts));

}  // namespace

std::string PathResolutionError::message() const {
    return halvern_sys::render(kResolutionTexts, kind_);
}

bool contains_parent_traversal(std::string_view path) {
    // The pieces that split_components reads, looked at in place: a ".." anywhere is a parent.
    for (std::size_t pos = 0; pos <= path.size();) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (path.substr(pos, end - pos) == "..") {
            return true;
        }
        pos = end + 1;
    }
    return false;
}

// A path with nothing but "." pieces normalises to the empty string, and "a/.." stays "a/..".
std::string normalize_lexical_path(std::string_view path) {
    return join_components(significant_components(path));
}

std::expected<std::string, PathResolutionError> resolve_lexical_path(std::string_view base,
                                                                     std::string_view path) {
    using Kind = PathResolutionError::Kind;
    if (path.empty()) {
        return std::unexpected(PathResolutionError(Kind::Empty));
    }
    // The order of the checks decides which error is reported: a text with both a NUL and a ".."
    // yields ContainsNul.
    if (path.find('\0') != std::string_view::npos) {
        return std::unexpected(PathResolutionError(Kind::ContainsNul));
    }
    if (contains_parent_traversal(path)) {
        return std::unexpected(PathResolutionError(Kind::ParentTraversal));
    }
    if (path.front() == '/') {
        return normalize_lexical_path(path);
    }
    // With an empty base no separator is added, so a relative path stays relative instead of
    // landing under the root.
    std::string candidate(base);
    if (!candidate.empty() && candidate.back() != '/') {
        candidate.push_back('/');
    }
    candidate.append(path);
    return normalize_lexical_path(candidate);
}

bool paths_equal(std::string_view a, std::string_view b) {
    const auto left = significant_components(a);
    const auto right = significant_components(b);
    // The size test must come first, since run_matches reads as many components from `left` as
    // `right` has.
    return left.size() == right.size() && run_matches(left, 0, right);
}

bool is_within(std::string_view path, std::string_view base) {
    const auto inner = significant_components(path);
    const auto outer = significant_components(base);
    if (has_parent(inner) || has_parent(outer)) {
        return false;
    }
    // An empty base, or ".", holds relative paths only: "a/b" lies within it, "/a" does not.
    if (outer.empty()) {
        return inner.empty() || inner.front().kind != ComponentKind::Root;
    }
    return outer.size() <= inner.size() && run_matches(inner, 0, outer);
}

bool contains_component_path(std::string_view path, std::string_view needle) {
    const auto p = significant_components(path);
    const auto n = significant_components(needle);
    if (n.empty() || n.size() > p.size()) {
        return false;
    }
    // The bound is written as a sum to avoid unsigned subtraction. For "/w/a/b/c" and "b/c" there
    // are 5 and 2 components, so starts 0 to 3 are tried and 3 matches. A needle with a Root can
    // match only at start 0.
    for (std::size_t start = 0; start + n.size() <= p.size(); ++start) {
        if (run_matches(p, start, n)) {
            return true;
        }
    }
    return false;
}

// Returns the bytes unchanged, so names that differ in case stay different.
std::string case_fold(std::string_view text) {
    return std::string(text);
}

}  // namespace halvern_path
