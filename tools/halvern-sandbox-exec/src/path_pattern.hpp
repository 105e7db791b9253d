#pragma once

// One anchored regular expression of a profile's filters.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace halvern_sandbox_exec {

// One anchored regular expression of a profile's `(regex #"...")` filters, in the subset the
// profile generator writes: literal and escaped characters, `.`, character classes (negated
// and with ranges), `*` after `.` or a class, groups of alternatives and `?` after a group.
// Anything else is refused rather than guessed at, since a pattern read as matching less than
// it says would leave a denied path open.
class PathPattern {
  public:
    static std::expected<PathPattern, ExecError> parse(std::string_view expression);

    // The whole of `path` matches (the expression is anchored at both ends). Bytes that are not
    // UTF-8 match only `.` and negated classes.
    bool matches(std::string_view path) const;

    // Every name below the directory `from` that matches would still match below `to` (at the
    // same place relative to it), whatever the names are: decided from the two paths alone.
    // Sound, not exact: it may say no for a move under which no name that exists would stop
    // matching.
    bool keeps_matches_below(std::string_view from, std::string_view to) const;

    // The directory every match lies in: the expression's leading literal text (escaped
    // characters and classes of one member, as a name with glob characters is written) up to
    // its last "/", or "/" when it has none.
    const std::string& directory() const { return directory_; }
    const std::string& expression() const { return expression_; }

    // Every match lies somewhere below `directory()` and is told by its last name alone (as
    // `DIR/**/*.pem` is): a name made in that tree that was judged when it was made needs no
    // second look when its tree moves within it.
    bool matches_by_last_name() const { return by_last_name_; }

    struct Program;

  private:
    PathPattern() = default;

    std::string expression_;
    std::string directory_;
    bool by_last_name_ = false;
    std::shared_ptr<const Program> program_;
    // The text every match starts with, as the automaton allows one character at a time from its
    // start (ASCII alone, so that the rest of a path decodes the same without it), and the states
    // it stands in after it: a match reads only the rest of a path.
    std::string literal_start_;
    std::vector<int> after_literal_start_;
};

}  // namespace halvern_sandbox_exec
