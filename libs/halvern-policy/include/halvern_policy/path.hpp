#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvern_policy/context.hpp"
#include "halvern_policy/error.hpp"
#include "halvern_policy/glob.hpp"

namespace halvern_policy::path {

// Targets of filesystem rules. Everything here is lexical: no path is looked up on disk.

// True when the path's bytes hold a NUL: such a path can never reach the operating system intact.
bool contains_nul(std::string_view path);

// The names of a relative path joined by "/", "." when there are none: a//b/./c/ gives a/b/c.
// Fails for an empty path, a NUL byte, an absolute path or a ".." component, in that order.
std::expected<std::string, PolicyError> normalize_relative_path(std::string_view path);

enum class PathSelectorKind : std::uint8_t {
    Absolute,       // exactly its path
    WorkspaceRoot,  // its relative path below every workspace root ("." for the roots themselves)
    Root,           // every root of the context
    Minimal,        // every minimal system path of the context
    Tmpdir,         // the context's temporary directory, if any
    SlashTmp,       // the context's /tmp path, if any
};

// A symbolic scope of paths, turned into concrete paths only against a context.
class PathSelector {
  public:
    // The path is not checked here: callers build it from a path they have validated.
    static PathSelector absolute(std::string path) {
        return PathSelector(PathSelectorKind::Absolute, std::move(path));
    }
    // The selector of normalize_relative_path(path), or that function's error.
    static std::expected<PathSelector, PolicyError> workspace(std::string_view path);
    static PathSelector workspace_root() {
        return PathSelector(PathSelectorKind::WorkspaceRoot, ".");
    }
    static PathSelector root() { return PathSelector(PathSelectorKind::Root, {}); }
    static PathSelector minimal() { return PathSelector(PathSelectorKind::Minimal, {}); }
    static PathSelector tmpdir() { return PathSelector(PathSelectorKind::Tmpdir, {}); }
    static PathSelector slash_tmp() { return PathSelector(PathSelectorKind::SlashTmp, {}); }

    PathSelectorKind kind() const { return kind_; }
    bool has_path() const {
        return kind_ == PathSelectorKind::Absolute || kind_ == PathSelectorKind::WorkspaceRoot;
    }
    // The payload of Absolute and WorkspaceRoot; empty for the other kinds.
    const std::string& path() const { return path_; }

    // The concrete paths, in the context's order. Workspace paths are joined to each root without
    // normalising (/w/. for the root itself): consumers compare them by components.
    std::vector<std::string> resolve(const PathResolutionContext& context) const;

    // Same kind and, for the path kinds, paths_equal payloads.
    bool operator==(const PathSelector& other) const;

  private:
    PathSelector(PathSelectorKind kind, std::string path) : kind_(kind), path_(std::move(path)) {}

    PathSelectorKind kind_;
    std::string path_;
};

std::size_t hash_value(const PathSelector& selector);

// The optional host prefix and the name texts of a normalised path (root, "." and ".." dropped),
// each name as UTF-8 with invalid sequences replaced.
struct PathComponents {
    std::optional<std::string> prefix;
    std::vector<std::string> names;

    bool operator==(const PathComponents&) const = default;
};

PathComponents path_components(std::string_view path);

// Whether the pattern components match exactly the names: an exact "**" component matches zero or
// more whole names, every other component exactly one name through its matcher.
bool glob_components_match(const std::vector<std::string>& pattern_texts,
                           const std::vector<glob::GlobMatcher>& matchers,
                           const std::vector<std::string>& names);

// What makes two patterns the same target: texts that differ only in separators or "."
// components have equal keys; absolute and workspace patterns never do.
struct PatternSemanticKey {
    bool absolute;
    std::optional<std::string> prefix;
    std::vector<std::string> components;

    bool operator==(const PatternSemanticKey&) const = default;
};

std::size_t hash_value(const PatternSemanticKey& key);

// A glob over path components, absolute or relative to each workspace root. Each component is a
// glob of its own, so no wildcard crosses a "/".
class PathPattern {
  public:
    static std::expected<PathPattern, PolicyError> create(std::string text, bool absolute);

    // The source text exactly as given: backends that translate the glob read it.
    const std::string& text() const { return text_; }
    const std::vector<std::string>& component_texts() const { return component_texts_; }
    const std::vector<glob::GlobMatcher>& matchers() const { return matchers_; }
    const std::optional<std::string>& prefix() const { return prefix_; }
    bool is_absolute() const { return absolute_; }

    // An absolute pattern matches absolute paths; a workspace pattern matches paths below a
    // workspace root of the context, the first such root that matches deciding.
    bool matches(std::string_view path, const PathResolutionContext& context) const;

    // The number of components free of glob characters: how a glob ranks against other rules.
    std::size_t specificity() const;

    PatternSemanticKey semantic_key() const;

  private:
    PathPattern() = default;

    std::string text_;
    std::vector<std::string> component_texts_;
    std::vector<glob::GlobMatcher> matchers_;
    std::optional<std::string> prefix_;
    bool absolute_ = false;
};

}  // namespace halvern_policy::path

template <>
struct std::hash<halvern_policy::path::PathSelector> {
    std::size_t operator()(const halvern_policy::path::PathSelector& selector) const {
        return halvern_policy::path::hash_value(selector);
    }
};

template <>
struct std::hash<halvern_policy::path::PatternSemanticKey> {
    std::size_t operator()(const halvern_policy::path::PatternSemanticKey& key) const {
        return halvern_policy::path::hash_value(key);
    }
};
