#pragma once

// The profile's deny rules as the judge of created names.
#include <string>
#include <string_view>
#include <vector>

#include "path_pattern.hpp"
#include "profile.hpp"

namespace halvern_sandbox_exec {

// The names a profile denies whether or not they exist: denied and read-only paths with what
// lies below them, and the deny patterns (globs and protected names at any depth). A name the
// command creates during the launch is judged against these, as one that existed at launch is
// taken away by a mount.
class NameRules {
  public:
    NameRules() = default;
    explicit NameRules(const ProfileRules& rules);

    // Creating `path` (absolute, without "." or ".." parts) is denied.
    bool denies(std::string_view path) const;

    // Moving the directory at `source` to `destination` would bring a tree whose names were
    // never judged under a pattern's fixed directory it was not under before, or around a
    // denied path: its names must arrive one by one, each judged.
    bool refuses_tree(std::string_view source, std::string_view destination) const;

    // Some rule could deny a name created inside one of `trees`.
    bool reaches_any(const std::vector<std::string>& trees) const;

  private:
    std::vector<std::string> paths_;
    std::vector<PathPattern> patterns_;
};

}  // namespace halvern_sandbox_exec
