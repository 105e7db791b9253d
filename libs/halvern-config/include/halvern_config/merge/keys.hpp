#pragma once

// The identities under which keyed lists merge (and under which load-time checks find
// repeats): two entries with equal keys are the same entry, written twice.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "halvern_command/environment.hpp"
#include "halvern_config/model.hpp"
#include "halvern_path/platform_key.hpp"
#include "halvern_policy/path.hpp"

namespace halvern_config::merge {

// A filesystem rule's identity: its target kind and what it names. Access, missing-path
// behaviour, read-only subpaths and the key that the target does not use are not part of it.
struct FilesystemRuleKey {
    enum class Identity {
        None,          // a target that names no path (root, tmpdir, ...)
        Absent,        // the path or pattern the target needs is not given
        Selector,      // a valid selector path, compared component by component
        Text,          // any other path text, compared by its platform key
        GlobAccepted,  // a pattern that compiles, compared by its platform key
        GlobRefused,   // a pattern that does not compile, compared by its platform key
    };

    bool glob = false;
    model::RawFilesystemTarget kind = model::RawFilesystemTarget::Absolute;
    Identity identity = Identity::None;
    std::optional<halvern_policy::path::PathSelector> selector;  // Selector
    std::optional<halvern_path::PlatformPathKey> text;           // Text and both glob states

    bool operator==(const FilesystemRuleKey&) const = default;
};

struct FilesystemRuleKeyHash {
    std::size_t operator()(const FilesystemRuleKey& key) const;
};

FilesystemRuleKey filesystem_rule_key(const model::RawFilesystemRule& rule, bool windows);

// The normalised domain pattern when the policy model accepts it; otherwise the pattern with
// surrounding white space and trailing dots removed and ASCII letters lower-cased.
std::string domain_rule_key(std::string_view pattern);

// A valid filter pattern is its own key (equal when the case-folded texts are); any other text
// is keyed by its full lower-case form. The two forms never compare equal.
using EnvironmentFilterKey =
    std::variant<halvern_command::environment::EnvironmentPattern, std::string>;
EnvironmentFilterKey environment_filter_key(std::string_view pattern);

// The identity of a named pipe: its text with ASCII letters lower-cased.
std::string named_pipe_key(std::string_view name);

}  // namespace halvern_config::merge
