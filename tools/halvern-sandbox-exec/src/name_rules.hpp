#pragma once

// The profile's deny rules as the judge of created names.
#include <string>
#include <string_view>
#include <vector>

#include "mount_table.hpp"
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

    // Judges every name also as each name it stands for through `aliases` (other mounts of the
    // same files), so that a name reached through a bind mount is denied as the name it shows
    // is; only the aliases that lead where some rule reaches are kept.
    void see_through(const std::vector<MountAlias>& aliases);
    const std::vector<MountAlias>& aliases() const { return aliases_; }

    // Creating `path` (absolute, without "." or ".." parts) is denied.
    bool denies(std::string_view path) const;

    // Moving the directory at `source` to `destination` leaves every name below it, whatever
    // names it holds or comes to hold, under each denial it is under now: no denied path lies
    // below `source`, and every deny pattern matches below `destination` whatever it matches
    // below `source`. Decided from the two paths alone, never from the names in the tree.
    bool keeps_denials_below(std::string_view source, std::string_view destination) const;

    // A denied path (of writing or of reading) lies strictly below `path`, or a deny pattern's
    // fixed directory at or below it: a link made at `path` would lead the host's later lookups
    // of those names, made during the launch, to wherever the command points it.
    bool leads_to_denials(std::string_view path) const;

    // Reading `path` is denied (a denied path or a deny pattern that covers reads).
    bool denies_reading(std::string_view path) const;

    // Writing (with `reading`, reading) the object whose /proc link reads `name` is denied: by
    // that text, and where it ends in " (deleted)" (the kernel's mark of a name that is gone,
    // though the object may have others) by the text before it too, the name the object was
    // reached by; either denied is enough, as a file may well be named with that ending.
    bool denies_object(std::string_view name, bool reading) const;

    // A name moved from `from` to `to` comes under a denial there that it was not under at its
    // old place: of writing, or of reading, each judged apart. One that stays under the same
    // rules (a nested repository's `.git`, a `secrets` tree moved into another) gains nothing.
    bool denies_more(std::string_view from, std::string_view to) const;

    // Some rule could deny a name created inside one of `trees`, leaving out the denied paths
    // in `held` (and what lies below them), where no name can be created.
    bool reaches_any(const std::vector<std::string>& trees,
                     const std::vector<std::string>& held = {}) const;

  private:
    // `path` and every name it stands for through an alias.
    std::vector<std::string> forms(std::string_view path) const;
    bool denies_here(std::string_view path) const;
    bool denies_reading_here(std::string_view path) const;
    bool keeps_denials_here(std::string_view source, std::string_view destination) const;

    std::vector<MountAlias> aliases_;
    std::vector<std::string> paths_;
    std::vector<PathPattern> patterns_;
    std::vector<std::string> read_paths_;
    std::vector<PathPattern> read_patterns_;
};

}  // namespace halvern_sandbox_exec
