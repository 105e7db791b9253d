/*
 * Turns policy path selectors and glob patterns into checked values and applies them to paths. A
 * selector resolves against a PathResolutionContext to a list of concrete paths, which may be
 * empty. A pattern is split into components when it is created, each with its own compiled
 * matcher. Matching splits the target path the same way and compares the two lists, trying a
 * relative pattern under each workspace root. The hashes and semantic keys support lookup and
 * comparison of selectors and patterns.
 */
#include "halvern_policy/path.hpp"

#include <algorithm>

#include "halvern_path/components.hpp"
#include "halvern_path/hash.hpp"
#include "halvern_path/lexical.hpp"
#include "halvern_sys/try.hpp"
#include "halvern_text/unicode.hpp"
#include "halvern_text/utf8.hpp"

namespace halvern_policy::path {

namespace {

using halvern_path::Component;
using halvern_path::ComponentKind;

std::unexpected<PolicyError> glob_error(const std::string& text, std::string reason) {
    return std::unexpected(PolicyError::invalid_glob_pattern(text, std::move(reason)));
}

}  // namespace

bool contains_nul(std::string_view path) {
    return path.find('\0') != std::string_view::npos;
}

std::expected<std::string, PolicyError> normalize_relative_path(std::string_view path) {
    if (path.empty()) {
        return std::unexpected(PolicyError::empty_path());
    }
    if (contains_nul(path)) {
        return std::unexpected(PolicyError::path_contains_nul(std::string(path)));
    }
    if (path.front() == '/') {
        return std::unexpected(PolicyError::expected_relative(std::string(path)));
    }
    std::string out;
    // Current-directory parts are dropped and names are joined with one slash, so ./src/lib
    // becomes src/lib. Parent parts are refused instead of resolved, since the result is later
    // appended to a workspace root and must not climb out of it.
    for (const Component& c : halvern_path::split_components(path)) {
        switch (c.kind) {
            case ComponentKind::CurrentDir:
                break;
            case ComponentKind::ParentDir:
                return std::unexpected(PolicyError::parent_traversal(std::string(path)));
            case ComponentKind::Root:
            case ComponentKind::Prefix:
                return std::unexpected(PolicyError::expected_relative(std::string(path)));
            case ComponentKind::Name:
                if (!out.empty()) {
                    out.push_back('/');
                }
                out.append(c.text);
                break;
        }
    }
    // Nothing is left when the path held only current-directory parts, and "." then stands for the
    // workspace root itself.
    return out.empty() ? std::string(".") : out;
}

std::expected<PathSelector, PolicyError> PathSelector::workspace(std::string_view path) {
    return PathSelector(PathSelectorKind::WorkspaceRoot,
                        HALVERN_TRY(normalize_relative_path(path)));
}

std::vector<std::string> PathSelector::resolve(const PathResolutionContext& context) const {
    switch (kind_) {
        case PathSelectorKind::Absolute:
            return {path_};
        case PathSelectorKind::WorkspaceRoot: {
            std::vector<std::string> out;
            // The selector gives one path for each workspace root, and none when there are no
            // roots.
            for (const std::string& root : context.workspace_roots().paths()) {
                std::string joined = root;
                // A root that already ends in a slash, such as / itself, must not get a second
                // one.
                if (!joined.ends_with('/')) {
                    joined.push_back('/');
                }
                joined.append(path_);
                out.push_back(std::move(joined));
            }
            return out;
        }
        case PathSelectorKind::Root:
            return context.roots().paths();
        case PathSelectorKind::Minimal:
            return context.minimal_paths().paths();
        case PathSelectorKind::Tmpdir:
            // An unset directory gives an empty list, not an error.
            return context.tmpdir ? std::vector<std::string>{*context.tmpdir}
                                  : std::vector<std::string>{};
        case PathSelectorKind::SlashTmp:
            return context.slash_tmp ? std::vector<std::string>{*context.slash_tmp}
                                     : std::vector<std::string>{};
    }
    return {};
}

bool PathSelector::operator==(const PathSelector& other) const {
    return kind_ == other.kind_ && (!has_path() || halvern_path::paths_equal(path_, other.path_));
}

std::size_t hash_value(const PathSelector& selector) {
    std::size_t seed = static_cast<std::size_t>(selector.kind());
    // The path is mixed in under the same condition that operator== uses, so selectors without a
    // path hash by kind alone.
    if (selector.has_path()) {
        halvern_path::hash_combine(seed, halvern_path::native::hash_native_path(selector.path()));
    }
    return seed;
}

// The root is not recorded in the result, so /a and a give the same names. Callers that care must
// test the leading slash themselves.
PathComponents path_components(std::string_view path) {
    PathComponents out;
    const std::string normalized = halvern_path::normalize_lexical_path(path);
    for (const Component& c : halvern_path::split_components(normalized)) {
        if (c.kind == ComponentKind::Name) {
            out.names.push_back(halvern_text::lossy_utf8(c.text));
        } else if (c.kind == ComponentKind::Prefix) {
            out.prefix = halvern_text::lossy_utf8(c.text);
        }
    }
    return out;
}

bool glob_components_match(const std::vector<std::string>& pattern_texts,
                           const std::vector<glob::GlobMatcher>& matchers,
                           const std::vector<std::string>& names) {
    const std::size_t n = names.size();
    // row[j]: the pattern components taken so far match exactly the first j names.
    std::vector<char> row(n + 1, 0);
    std::vector<char> next(n + 1, 0);
    // Before any pattern component is taken, only the empty list of names is matched.
    row[0] = 1;
    for (std::size_t k = 0; k < pattern_texts.size(); ++k) {
        if (pattern_texts[k] == "**") {
            next[0] = row[0];
            for (std::size_t j = 1; j <= n; ++j) {
                // Either ** takes nothing and the earlier match of j names carries over, or it
                // takes name j on top of a match of j - 1. For the pattern a, **, c and the names
                // a, b, c the rows are 1000, 0100, 0111 and 0001, so the last cell is set and the
                // path matches.
                next[j] = row[j] || next[j - 1];
            }
        } else {
            next[0] = 0;
            for (std::size_t j = 1; j <= n; ++j) {
                // Any other component takes exactly one name, so the match before it must end at j
                // - 1.
                next[j] = row[j - 1] && matchers[k].matches(names[j - 1]);
            }
        }
        std::swap(row, next);
    }
    return row[n] != 0;
}

std::size_t hash_value(const PatternSemanticKey& key) {
    std::size_t seed = key.absolute ? 1 : 0;
    // The added one keeps a prefix whose hash is 0 from looking like a missing prefix.
    halvern_path::hash_combine(seed, key.prefix ? std::hash<std::string>{}(*key.prefix) + 1 : 0);
    for (const std::string& text : key.components) {
        halvern_path::hash_combine(seed, std::hash<std::string>{}(text));
    }
    return seed;
}

std::expected<PathPattern, PolicyError> PathPattern::create(std::string text, bool absolute) {
    if (halvern_text::is_blank(text)) {
        return glob_error(text, "pattern cannot be empty");
    }
    if (contains_nul(text)) {
        return glob_error(text, "pattern cannot contain a NUL character");
    }
    const std::string normalized = halvern_path::normalize_lexical_path(text);
    const bool starts_at_root = normalized.starts_with('/');
    if (absolute && !starts_at_root) {
        return glob_error(text, "absolute glob must use a native absolute path");
    }
    if (!absolute && starts_at_root) {
        return glob_error(text, "workspace glob must be relative");
    }
    PathPattern pattern;
    for (const Component& c : halvern_path::split_components(normalized)) {
        switch (c.kind) {
            case ComponentKind::Prefix:
                pattern.prefix_ = halvern_text::lossy_utf8(c.text);
                break;
            case ComponentKind::Root:
            case ComponentKind::CurrentDir:
                break;
            case ComponentKind::ParentDir:
                return glob_error(text, "parent traversal is not allowed");
            case ComponentKind::Name: {
                std::string component = halvern_path::case_fold(halvern_text::lossy_utf8(c.text));
                auto matcher = glob::GlobMatcher::compile(component, glob::GlobOptions::paths());
                if (!matcher) {
                    return glob_error(text, "invalid glob syntax: " + matcher.error().message());
                }
                // Both vectors grow together, because glob_components_match uses one index for the
                // text and its matcher. A "**" component gets a matcher too, which keeps the
                // positions aligned.
                pattern.matchers_.push_back(*std::move(matcher));
                pattern.component_texts_.push_back(std::move(component));
                break;
            }
        }
    }
    // A lone / passes the checks above as an absolute pattern but has no names to match.
    if (pattern.component_texts_.empty()) {
        return glob_error(text, "pattern must contain at least one component");
    }
    // The text is moved only now, since every error above quotes it.
    pattern.text_ = std::move(text);
    pattern.absolute_ = absolute;
    return pattern;
}

bool PathPattern::matches(std::string_view path, const PathResolutionContext& context) const {
    const PathComponents target = path_components(path);
    if (absolute_) {
        // path_components drops the root, so a relative path has to be turned away here.
        return path.starts_with('/') && target.prefix == prefix_ &&
               glob_components_match(component_texts_, matchers_, target.names);
    }
    for (const std::string& root : context.workspace_roots().paths()) {
        const PathComponents base = path_components(root);
        // The size test must come before std::equal, which would otherwise read past the end of a
        // shorter target. Whole names are compared, so the root /work does not cover /workspace/a.
        if (base.prefix != target.prefix || base.names.size() > target.names.size() ||
            !std::equal(base.names.begin(), base.names.end(), target.names.begin())) {
            continue;
        }
        // Only the part below the root is matched: with the root /work, the path /work/src/a
        // leaves src and a.
        const std::vector<std::string> rest(target.names.begin() + base.names.size(),
                                            target.names.end());
        if (glob_components_match(component_texts_, matchers_, rest)) {
            return true;
        }
    }
    return false;
}

std::size_t PathPattern::specificity() const {
    return std::ranges::count_if(component_texts_, [](const std::string& text) {
        return text.find_first_of("*?[]{}") == std::string::npos;
    });
}

PatternSemanticKey PathPattern::semantic_key() const {
    PatternSemanticKey key{absolute_, std::nullopt, {}};
    if (prefix_) {
        key.prefix = halvern_path::case_fold(*prefix_);
    }
    // The key is built from folded components and not from text_, so patterns whose spellings
    // normalize and fold to the same components share a key.
    for (const std::string& text : component_texts_) {
        key.components.push_back(halvern_path::case_fold(text));
    }
    return key;
}

}  // namespace halvern_policy::path
