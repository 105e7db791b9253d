#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace halvern_path {

// Lexical operations on host paths. Nothing here touches the filesystem, follows a link or reads
// the current directory: every answer follows from the bytes of the paths alone, compared
// component by component and case-sensitively.

// The error of resolve_lexical_path.
class PathResolutionError {
  public:
    enum class Kind { Empty, ContainsNul, ParentTraversal };

    explicit PathResolutionError(Kind kind) : kind_(kind) {}

    Kind kind() const { return kind_; }
    std::string message() const;

    bool operator==(const PathResolutionError&) const = default;

  private:
    Kind kind_;
};

// True when some component of the path is "..".
bool contains_parent_traversal(std::string_view path);

// The path rebuilt without "." components, repeated or trailing separators: /a//b/ gives /a/b,
// ./a gives a, "." gives the empty path; ".." components stay.
std::string normalize_lexical_path(std::string_view path);

// An absolute path as it is, a relative one joined to `base` (which is not checked), then
// normalised. Fails for an empty path, a NUL byte or a ".." component, in that order.
std::expected<std::string, PathResolutionError> resolve_lexical_path(std::string_view base,
                                                                     std::string_view path);

// Component-wise equality, ignoring "." components and separator spelling.
bool paths_equal(std::string_view a, std::string_view b);

// Whether `path` lies at or below `base`. False whenever either holds a ".." component. Every
// relative path lies within an empty base (or "."); no absolute path does.
bool is_within(std::string_view path, std::string_view base);

// Whether the components of `needle` occur as a contiguous run in `path`; an empty needle never
// does.
bool contains_component_path(std::string_view path, std::string_view needle);

// Host names compare byte for byte, so the host's case folding is the identity; callers that key
// text by it still go through this one function.
std::string case_fold(std::string_view text);

}  // namespace halvern_path
