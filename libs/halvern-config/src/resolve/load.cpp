// Loading a document and the load-time checks of every profile and overlay.

#include <algorithm>
#include <set>
#include <unordered_set>

#include "halvern_command/environment.hpp"
#include "halvern_config/config.hpp"
#include "halvern_config/merge/keys.hpp"
#include "halvern_config/read.hpp"
#include "halvern_sys/try.hpp"
#include "halvern_text/quote.hpp"

namespace halvern_config::resolve {

namespace {

using error::invalid_value;
using halvern_path::PlatformPathKey;
using halvern_text::quote;
using Check = std::expected<void, ConfigError>;

// Wraps a message in the error that every check below returns; `field` is the dotted path of the
// setting inside the profile.
Check fail(std::string_view profile, std::string field, std::string message) {
    return std::unexpected(
        invalid_value(std::string(profile), std::move(field), std::move(message)));
}

// Compares explicit ranges, so the answer does not depend on the locale, and a byte outside ASCII
// is false even where char is signed.
bool is_ascii_alphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Whether `key` equals one already in `seen`; records it otherwise. A list may hold thousands
// of entries (generated profiles), so the keys seen are kept in a set rather than searched.
template <class Set, class Key>
bool repeats(Set& seen, Key key) {
    // insert reports false when an equal key was already there. The key is moved into the set, so
    // a caller that needs it afterwards must pass a copy.
    return !seen.insert(std::move(key)).second;
}

Check validate_approval(std::string_view profile,
                        const std::optional<model::RawApproval>& approval) {
    // An absent timeout compares unequal to 0, so only a zero written in the document is refused.
    if (approval && approval->timeout_ms == 0u) {
        return fail(profile, "approval.timeout_ms", "timeout must be greater than zero");
    }
    return {};
}

// Checks 2 to 5 of one layer: the profile itself or one of its overlays.
template <class Layer>
Check validate_layer(std::string_view profile, const Layer& layer,
                     std::optional<model::PlatformId> platform) {
    // The profile's own layer comes with no platform, which compares unequal to Windows, so its
    // paths are compared by the non-Windows rules. Only a Windows overlay sets the flag.
    const bool windows = platform == model::PlatformId::Windows;
    HALVERN_TRY(validate_policy_duplicates(profile, layer.filesystem, layer.network, windows));
    HALVERN_TRY(validate_approval(profile, layer.approval));
    HALVERN_TRY(validate_runtime(profile, layer.runtime, platform));
    return validate_workspace_roots(profile, layer.workspace_roots, windows);
}

// Looks at the spelling and repetition of the parents only. Whether a parent exists, and whether
// the inheritance loops, is found by the walk in inheritance_order, so a document with either
// problem can load and then fail when the profile is resolved.
Check validate_inherits(std::string_view profile, const std::vector<std::string>& inherits) {
    std::unordered_set<std::string_view> seen;
    for (const std::string& parent : inherits) {
        HALVERN_TRY(validate_profile_name(parent));
        if (repeats(seen, std::string_view(parent)))
            return fail(profile, "inherits", "duplicate parent " + quote(parent));
    }
    return {};
}

// Compares names through keys that ignore case, so `Path` and `PATH` count as one variable even
// though TOML accepts them as two keys of a table.
Check validate_environment(std::string_view profile, const model::RawEnvironment& environment) {
    using halvern_command::environment::EnvironmentNameKey;
    using halvern_command::environment::model::EnvironmentNameKeyHash;
    std::set<merge::EnvironmentFilterKey> filters;
    for (const auto& [pattern, action] : environment.filters) {
        if (repeats(filters, merge::environment_filter_key(pattern))) {
            return fail(profile, "command.environment.filters",
                        "duplicate pattern ignoring case " + quote(pattern));
        }
    }
    std::unordered_set<EnvironmentNameKey, EnvironmentNameKeyHash> set_names;
    for (const auto& [name, value] : environment.set) {
        if (repeats(set_names, EnvironmentNameKey(name))) {
            return fail(profile, "command.environment",
                        "duplicate set variable ignoring case " + quote(name));
        }
    }
    // This loop relies on `set_names` being complete, since it also refuses a variable that is
    // both set and removed: setting `PATH` while removing `Path` is an error.
    std::unordered_set<EnvironmentNameKey, EnvironmentNameKeyHash> removed;
    for (const auto& name : environment.remove) {
        EnvironmentNameKey key(name);
        // Passes `key` as an lvalue, so the set gets a copy and the lookup below still has the
        // original.
        if (repeats(removed, key)) {
            return fail(profile, "command.environment.remove",
                        "duplicate removed variable ignoring case " + quote(name));
        }
        if (set_names.contains(key)) {
            return fail(profile, "command.environment",
                        "variable " + quote(name) + " appears in both set and remove");
        }
    }
    return {};
}

// Each layer is checked on its own with fresh sets, so an entry that appears both in the profile
// and in one of its overlays is not a duplicate here. The first failing check decides which error
// is reported.
Check validate_profile(const std::string& name, const model::RawProfile& profile) {
    HALVERN_TRY(validate_profile_name(name));
    HALVERN_TRY(validate_layer(name, profile, std::nullopt));
    for (const auto& [platform, overlay] : profile.platforms) {
        HALVERN_TRY(validate_layer(name, overlay, platform));
    }
    HALVERN_TRY(validate_inherits(name, profile.inherits));
    if (profile.command && profile.command->environment) {
        return validate_environment(name, *profile.command->environment);
    }
    return {};
}

}  // namespace

Check validate_profile_name(std::string_view name) {
    // The empty test must come first, because front() on an empty view is undefined. `dev-2`
    // passes, while `-dev`, `_dev` and `a.b` fail: the first character must be a letter or digit,
    // and later ones may also be `_` or `-`.
    const bool valid = !name.empty() && is_ascii_alphanumeric(name.front()) &&
                       std::all_of(name.begin(), name.end(), [](char c) {
                           return is_ascii_alphanumeric(c) || c == '_' || c == '-';
                       });
    if (valid)
        return {};
    return std::unexpected(ConfigError::invalid_profile_name(std::string(name)));
}

// Entries are compared by derived keys rather than raw text, and `windows` selects the path
// semantics of those keys. Each list has its own set, so a path may be both the target of a rule
// and an additional protected path.
Check validate_policy_duplicates(std::string_view profile,
                                 const std::optional<model::RawFilesystem>& filesystem,
                                 const std::optional<model::RawNetwork>& network, bool windows) {
    if (filesystem) {
        std::unordered_set<merge::FilesystemRuleKey, merge::FilesystemRuleKeyHash> rules;
        for (const auto& rule : filesystem->rules) {
            if (repeats(rules, merge::filesystem_rule_key(rule, windows))) {
                return fail(profile, "filesystem.rules",
                            "duplicate target under native path semantics");
            }
        }
        std::unordered_set<PlatformPathKey> protected_paths;
        for (const auto& path : filesystem->additional_protected_paths) {
            if (repeats(protected_paths, PlatformPathKey(path, windows))) {
                return fail(profile, "filesystem.additional_protected_paths",
                            "duplicate path under native semantics");
            }
        }
    }
    if (network) {
        std::unordered_set<std::string> domains;
        for (const auto& rule : network->domains) {
            // The key comes from the pattern alone, so two rules for one domain are refused even
            // when the rest of them differs. The socket rules below are keyed by path alone in the
            // same way.
            if (repeats(domains, merge::domain_rule_key(rule.pattern))) {
                return fail(profile, "network.domains", "duplicate normalized domain pattern");
            }
        }
        std::unordered_set<PlatformPathKey> sockets;
        for (const auto& rule : network->unix_sockets) {
            if (repeats(sockets, PlatformPathKey(rule.path, windows))) {
                return fail(profile, "network.unix_sockets",
                            "duplicate path under native semantics");
            }
        }
    }
    return {};
}

// The tests run from the plainest to the most specific, so a root with several problems is
// reported for the first of them. A missing section passes, as does an empty list.
Check validate_runtime(std::string_view profile, const std::optional<model::RawRuntime>& runtime,
                       std::optional<model::PlatformId> platform) {
    if (!runtime)
        return {};
    const bool windows = platform == model::PlatformId::Windows;
    const std::string field = "runtime.executable_roots";
    std::unordered_set<PlatformPathKey> seen;
    for (const auto& root : runtime->executable_roots) {
        if (root.empty())
            return fail(profile, field, "path must not be empty");
        // A NUL would cut the path short in any C interface that takes it. Refusing it here also
        // keeps it out of the messages below that quote the path.
        if (root.find('\0') != std::string::npos) {
            return fail(profile, field, "path must not contain a NUL character");
        }
        if (!halvern_path::is_absolute_text(root, windows)) {
            return fail(profile, field, "path must be absolute: " + quote(root));
        }
        if (halvern_path::contains_parent_traversal_text(root, windows)) {
            return fail(profile, field, "path must not contain parent traversal: " + quote(root));
        }
        // Runs last, so only roots that passed every other test are recorded.
        if (repeats(seen, PlatformPathKey(root, windows))) {
            return fail(profile, field, "duplicate path under native semantics: " + quote(root));
        }
    }
    return {};
}

// Unlike executable roots, workspace roots are not required to be absolute. Roots flagged false
// are checked like the others, although resolving later drops them.
Check validate_workspace_roots(std::string_view profile, const std::map<std::string, bool>& roots,
                               bool windows) {
    const std::string field = "workspace_roots";
    std::unordered_set<PlatformPathKey> seen;
    for (const auto& [root, flag] : roots) {
        if (root.empty())
            return fail(profile, field, "path must not be empty");
        if (root.find('\0') != std::string::npos) {
            return fail(profile, field, "path must not contain a NUL character");
        }
        if (halvern_path::contains_parent_traversal_text(root, windows)) {
            return fail(profile, field, "path must not contain parent traversal");
        }
        // The map already keeps identical texts apart, so a repeat here means two different
        // spellings that give the same path key.
        if (repeats(seen, PlatformPathKey(root, windows))) {
            return fail(profile, field,
                        "duplicate path under target path semantics " + quote(root));
        }
    }
    return {};
}

// Reads the text, checks the default profile, then checks every profile, whether or not anything
// refers to it. A Config is filled only after all of that, so one returned from here has passed
// the load-time checks.
std::expected<Config, ConfigError> Config::from_toml(std::string_view text) {
    auto raw = read_document(text);
    if (!raw) {
        // The error carries both a rendered message and the numeric position, worked out from the
        // same span of the original text.
        const auto location = halvern_toml::locate(text, raw.error().span);
        return std::unexpected(ConfigError::invalid_toml(
            raw.error().render(text),
            error::TomlLocation{location.line, location.column, location.offset, location.length}));
    }
    // A document may leave out the default. One that is given must be well formed and name a
    // profile of this document; the spelling is tested first, so a malformed name is reported as
    // such and not as unknown.
    if (raw->default_profile) {
        HALVERN_TRY(validate_profile_name(*raw->default_profile));
        if (!raw->profiles.contains(*raw->default_profile)) {
            return std::unexpected(ConfigError::unknown_profile(*raw->default_profile));
        }
    }
    for (const auto& [name, profile] : raw->profiles) {
        HALVERN_TRY(validate_profile(name, profile));
    }
    Config config;
    // The moves empty `raw`, so they must follow the checks that read it.
    config.default_profile_ = std::move(raw->default_profile);
    config.profiles_ = std::move(raw->profiles);
    return config;
}

// Returns copies, so the list stays usable after the Config is gone.
std::vector<std::string> Config::profile_names() const {
    std::vector<std::string> names;
    for (const auto& entry : profiles_)
        names.push_back(entry.first);
    return names;
}

}  // namespace halvern_config::resolve
