/*
 * Computes the environment a command receives from an input environment and a set of rules. Each
 * map of variables or overrides travels with a name table from case-insensitive key to stored
 * spelling, and the helpers change both together so that a lookup in any spelling reaches the one
 * stored entry. The application order decides the outcome: exclusion runs before the overrides and
 * inclusion after them, so an override can bring back an excluded name but cannot get past an
 * include list.
 */
#include "halvern_command/environment.hpp"

#include <algorithm>

#include "halvern_text/utf8.hpp"

namespace halvern_command::environment {

using error::CommandError;

std::expected<void, CommandError> validate_name(std::string_view name) {
    if (name.empty()) {
        return std::unexpected(CommandError::of(CommandError::Kind::EmptyEnvironmentName));
    }
    if (name.find('\0') != std::string_view::npos) {
        return std::unexpected(CommandError::of(CommandError::Kind::EnvironmentNameContainsNul));
    }
    // "=" is ASCII, so looking at the bytes is the same as looking at the text read with
    // replacement characters.
    if (name.find('=') != std::string_view::npos) {
        return std::unexpected(CommandError::of(CommandError::Kind::EnvironmentNameContainsEquals));
    }
    return {};
}

namespace model {

namespace {

using Variables = std::map<std::string, std::string>;

// Stores `name` = `value`, replacing the variable of the same key under any spelling.
template <class Value>
void store_replacing(std::map<std::string, Value>& ordered, EnvironmentNameTable& names,
                     std::string name, Value value) {
    // The old entry may sit under another spelling, which the ordered map treats as a different
    // key. With Path stored and PATH arriving, skipping this step would leave both in the map and
    // only PATH in the table.
    remove_environment_name(ordered, names, name);
    // The name is copied here because the next line moves it away.
    names.insert_or_assign(EnvironmentNameKey(name), name);
    ordered.insert_or_assign(std::move(name), std::move(value));
}

// Removes every variable `drop` selects, from both the result and its name table.
template <class Predicate>
void remove_where(Variables& variables, EnvironmentNameTable& names, Predicate drop) {
    for (auto entry = variables.begin(); entry != variables.end();) {
        if (drop(entry->first)) {
            // The key is built from the entry's name, so this has to come before the entry is
            // erased.
            names.erase(EnvironmentNameKey(entry->first));
            entry = variables.erase(entry);
        } else {
            ++entry;
        }
    }
}

}  // namespace

void EnvironmentSpec::add_override(std::string name, EnvironmentOverride value) {
    store_replacing(overrides, override_names, std::move(name), std::move(value));
}

void EnvironmentSpec::add_filter(EnvironmentPattern pattern, EnvironmentFilterAction action) {
    // Equal patterns may differ in spelling, and emplace keeps an existing key. Erasing first lets
    // the new spelling and action take effect.
    filters.erase(pattern);
    filters.emplace(std::move(pattern), action);
}

std::expected<EnvironmentInput, CommandError> EnvironmentSpec::apply_to(
    EnvironmentInput&& input) const {
    // A narrower input is accepted: required Core with supplied None passes (2 >= 1), while
    // required Core with supplied All fails (0 >= 1).
    if (!base_allows(base, input.base)) {
        const EnvironmentBase supplied = input.base;
        EnvironmentInput discarded = std::move(input);
        return std::unexpected(CommandError::environment_base_too_permissive(base, supplied));
    }

    // The input map is in byte order, so among spellings of one name the last in byte order
    // survives with its own spelling and value.
    Variables result;
    EnvironmentNameTable names;
    // For PATH=a and Path=b, "PATH" comes first because 'A' is below 'a', so Path=b replaces it.
    for (auto& [name, value] : input.variables) {
        store_replacing(result, names, name, std::move(value));
    }
    input.variables.clear();

    const auto matched_by = [this](std::string_view name, EnvironmentFilterAction action) {
        return std::any_of(filters.begin(), filters.end(), [&](const auto& filter) {
            return filter.second == action && filter.first.matches(name);
        });
    };
    const bool has_include = std::any_of(filters.begin(), filters.end(), [](const auto& filter) {
        return filter.second == EnvironmentFilterAction::Include;
    });

    if (!filters.empty()) {
        // As soon as one filter exists, names that are not UTF-8 are dropped, since no pattern can
        // match them. With no filters they pass through.
        remove_where(result, names, [&](const std::string& name) {
            return !halvern_text::is_valid_utf8(name) ||
                   matched_by(name, EnvironmentFilterAction::Exclude);
        });
    }

    // Removing a name that is absent does nothing.
    for (const auto& [name, change] : overrides) {
        if (change.kind() == EnvironmentOverride::Kind::Remove) {
            remove_environment_name(result, names, name);
        } else {
            store_replacing(result, names, name, change.value());
        }
    }

    // Inclusion also judges the overrides: with PATH as the only include filter, an override FOO=1
    // is dropped here. A variable taken out by an exclude filter does not return by matching an
    // include filter.
    if (has_include) {
        remove_where(result, names, [&](const std::string& name) {
            return !halvern_text::is_valid_utf8(name) ||
                   !matched_by(name, EnvironmentFilterAction::Include);
        });
    } else if (!filters.empty()) {
        // Overrides may have added names that are not UTF-8 since the exclusion pass, so the check
        // is repeated.
        remove_where(result, names,
                     [](const std::string& name) { return !halvern_text::is_valid_utf8(name); });
    }

    return EnvironmentInput{std::move(result), input.base};
}

bool EnvironmentSpec::operator==(const EnvironmentSpec& other) const {
    if (base != other.base || filters != other.filters ||
        overrides.size() != other.overrides.size()) {
        return false;
    }
    // Equal sizes and one override per key make this one-way search enough; the other side cannot
    // hold an extra name.
    for (const auto& [name, change] : overrides) {
        // The key leads to the other side's own spelling, which its ordered map needs for the
        // lookup.
        const auto spelling = other.override_names.find(EnvironmentNameKey(name));
        if (spelling == other.override_names.end()) {
            return false;
        }
        const auto stored = other.overrides.find(spelling->second);
        if (stored == other.overrides.end() || !(stored->second == change)) {
            return false;
        }
    }
    return true;
}

}  // namespace model

}  // namespace halvern_command::environment
