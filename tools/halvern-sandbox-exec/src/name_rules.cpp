// Judging a created name against the names a profile denies.
#include "name_rules.hpp"

#include <algorithm>

#include "halvern_path/lexical.hpp"

namespace halvern_sandbox_exec {

// Builds the lists of denied names and answers, for a path as text, whether a rule covers it, lies
// below it, or would be lost by a move. The constructor puts hidden and read-only rules together
// for writing and keeps the hidden ones apart for reading, so whatever is denied for reading is
// denied for writing too. `see_through` then adds mount aliases, which it picks by those lists,
// and the queries also try a path under the places its aliases stand for. Nothing here looks at
// the filesystem, so an answer depends on the rules, the aliases and the text alone.
NameRules::NameRules(const ProfileRules& rules) {
    for (const auto* paths : {&rules.hidden_paths, &rules.read_only_paths}) {
        paths_.insert(paths_.end(), paths->begin(), paths->end());
    }
    for (const auto* patterns : {&rules.hidden_patterns, &rules.read_only_patterns}) {
        patterns_.insert(patterns_.end(), patterns->begin(), patterns->end());
    }
    read_paths_ = rules.hidden_paths;
    read_patterns_ = rules.hidden_patterns;
}

// Keeps an alias only if what it stands for lies above, at or below a denied path or a pattern's
// directory. With /home/u/.ssh denied, one standing for /home is kept and one standing for /usr is
// dropped. Aliases are appended, so a second call adds to the first.
void NameRules::see_through(const std::vector<MountAlias>& aliases) {
    const auto overlaps = [](std::string_view a, std::string_view b) {
        return halvern_path::is_within(a, b) || halvern_path::is_within(b, a);
    };
    for (const MountAlias& alias : aliases) {
        const auto reached = [&](std::string_view place) {
            return overlaps(alias.stands_for, place);
        };
        if (std::ranges::any_of(paths_, reached) ||
            std::ranges::any_of(patterns_, [&](const PathPattern& pattern) {
                return reached(pattern.directory());
            })) {
            aliases_.push_back(alias);
        }
    }
}

// The path as given comes first, then one form for each alias it lies under: with /mnt/a standing
// for /home/u, /mnt/a/x also gives /home/u/x. Forms are not expanded again, so an alias reached
// only through another alias is not followed.
std::vector<std::string> NameRules::forms(std::string_view path) const {
    std::vector<std::string> forms{std::string(path)};
    for (const MountAlias& alias : aliases_) {
        if (halvern_path::is_within(path, alias.seen)) {
            forms.push_back(rebase(std::string(path), alias.seen, alias.stands_for));
        }
    }
    return forms;
}

bool NameRules::denies_reading(std::string_view path) const {
    if (aliases_.empty()) {
        return denies_reading_here(path);
    }
    return std::ranges::any_of(
        forms(path), [this](const std::string& form) { return denies_reading_here(form); });
}

bool NameRules::denies(std::string_view path) const {
    // Without aliases the path is its own only form, so the list need not be built.
    if (aliases_.empty()) {
        return denies_here(path);
    }
    return std::ranges::any_of(forms(path),
                               [this](const std::string& form) { return denies_here(form); });
}

bool NameRules::denies_reading_here(std::string_view path) const {
    return std::ranges::any_of(read_paths_,
                               [path](const std::string& denied) {
                                   return halvern_path::is_within(path, denied);
                               }) ||
           std::ranges::any_of(read_patterns_, [path](const PathPattern& pattern) {
               return pattern.matches(path);
           });
}

bool NameRules::denies_here(std::string_view path) const {
    return std::ranges::any_of(paths_,
                               [path](const std::string& denied) {
                                   return halvern_path::is_within(path, denied);
                               }) ||
           std::ranges::any_of(
               patterns_, [path](const PathPattern& pattern) { return pattern.matches(path); });
}

bool NameRules::leads_to_denials(std::string_view path) const {
    return std::ranges::any_of(forms(path), [this](const std::string& form) {
        const auto below = [&form](const std::string& denied) {
            // A denied path equal to the form is not counted, only one strictly below: with
            // /r/.git/hooks denied, /r and /r/.git lead there but /r/.git/hooks does not.
            return denied != form && halvern_path::is_within(denied, form);
        };
        const auto fixed_below = [&form](const PathPattern& pattern) {
            // A pattern's directory counts even when it equals the form.
            return halvern_path::is_within(pattern.directory(), form);
        };
        return std::ranges::any_of(paths_, below) || std::ranges::any_of(read_paths_, below) ||
               std::ranges::any_of(patterns_, fixed_below) ||
               std::ranges::any_of(read_patterns_, fixed_below);
    });
}

bool NameRules::denies_object(std::string_view name, bool reading) const {
    const auto denied = [&](std::string_view path) {
        return reading ? denies_reading(path) : denies(path);
    };
    // The kernel appends this to the name /proc gives for an unlinked file. A live file may really
    // end so, hence both spellings are tried.
    constexpr std::string_view kGone = " (deleted)";
    return denied(name) ||
           (name.ends_with(kGone) && denied(name.substr(0, name.size() - kGone.size())));
}

bool NameRules::denies_more(std::string_view from, std::string_view to) const {
    // Reading is compared apart from writing: going from a read-only place to a hidden one, both
    // deny writing, and only the second half tells them apart.
    return (denies(to) && !denies(from)) || (denies_reading(to) && !denies_reading(from));
}

// Every name below the source is under the denials of each of its names; below the destination
// it keeps at least those of the destination's own name.
bool NameRules::keeps_denials_below(std::string_view source, std::string_view destination) const {
    // One form of the source that would lose a denial is enough to fail the whole.
    return std::ranges::all_of(forms(source), [&](const std::string& from) {
        return keeps_denials_here(from, destination);
    });
}

bool NameRules::keeps_denials_here(std::string_view source, std::string_view destination) const {
    // A pattern that keeps its own matches keeps them for reading and writing alike, whichever
    // it denies. A denied path below the source would leave with the tree, its rule behind.
    return std::ranges::none_of(paths_,
                                [source](const std::string& denied) {
                                    // The source's own name is left out here; a rename has it
                                    // judged separately by `judge`.
                                    return denied != source &&
                                           halvern_path::is_within(denied, source);
                                }) &&
           std::ranges::all_of(patterns_, [&](const PathPattern& pattern) {
               return pattern.keeps_matches_below(source, destination);
           });
}

bool NameRules::reaches_any(const std::vector<std::string>& given,
                            const std::vector<std::string>& held) const {
    // A tree is also what an alias shows of it elsewhere.
    std::vector<std::string> trees = given;
    // Walks `given` while adding to `trees`, so the loop is not disturbed and added trees are not
    // expanded in turn.
    for (const std::string& tree : given) {
        for (const MountAlias& alias : aliases_) {
            if (halvern_path::is_within(tree, alias.seen)) {
                trees.push_back(rebase(tree, alias.seen, alias.stands_for));
            } else if (halvern_path::is_within(alias.seen, tree)) {
                // The alias lies inside the tree, so all it stands for is reached: /mnt with
                // /mnt/a standing for /home/u adds /home/u.
                trees.push_back(alias.stands_for);
            }
        }
    }
    const auto overlaps = [&trees](std::string_view path) {
        return std::ranges::any_of(trees, [path](const std::string& tree) {
            return halvern_path::is_within(path, tree) || halvern_path::is_within(tree, path);
        });
    };
    const auto reached = [&](std::string_view path) {
        // A denied path at or below a held place does not count as reached.
        return overlaps(path) && std::ranges::none_of(held, [path](const std::string& place) {
                   return halvern_path::is_within(path, place);
               });
    };
    return std::ranges::any_of(paths_, reached) ||
           std::ranges::any_of(patterns_, [&overlaps](const PathPattern& pattern) {
               // `held` does not excuse a pattern: an overlap with its directory is enough.
               return overlaps(pattern.directory());
           });
}

}  // namespace halvern_sandbox_exec
