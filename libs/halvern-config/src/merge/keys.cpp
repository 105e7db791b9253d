/*
 * Computes the keys by which the merger decides that two entries from different layers mean the
 * same thing. Each function first tries the form that the policy or environment model accepts,
 * where there is one, and otherwise falls back to normalized text. Refused input thus still gets a
 * key and can be overridden by a later layer; nothing here reports an error.
 */
#include "halvern_config/merge/keys.hpp"

#include "halvern_path/hash.hpp"
#include "halvern_policy/context.hpp"
#include "halvern_policy/domain.hpp"
#include "halvern_text/unicode.hpp"
#include "halvern_text/utf8.hpp"

namespace halvern_config::merge {

namespace {

using halvern_path::PlatformPathKey;
using halvern_policy::path::PathPattern;
using halvern_policy::path::PathSelector;
using Identity = FilesystemRuleKey::Identity;
using Target = model::RawFilesystemTarget;

// Locale-independent, and it leaves bytes of 0x80 and above alone, so multi-byte UTF-8 sequences
// pass through unchanged.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

}  // namespace

// The `glob` flag is left out because it follows from `kind`. Absent parts are skipped, so the
// identity is mixed in to tell, for example, a missing path from a target that takes none.
std::size_t FilesystemRuleKeyHash::operator()(const FilesystemRuleKey& key) const {
    std::size_t seed = static_cast<std::size_t>(key.kind);
    halvern_path::hash_combine(seed, static_cast<std::size_t>(key.identity));
    if (key.selector)
        halvern_path::hash_combine(seed, halvern_policy::path::hash_value(*key.selector));
    if (key.text)
        halvern_path::hash_combine(seed, halvern_path::hash_value(*key.text));
    return seed;
}

// The identity records how the key was made: None for targets without a path or pattern, Absent
// when the expected one is missing, and otherwise whether the model accepted it. Rules with the
// same target and no path of their own share one key, so the later rule replaces the earlier.
FilesystemRuleKey filesystem_rule_key(const model::RawFilesystemRule& rule, bool windows) {
    FilesystemRuleKey key;
    key.kind = rule.target;
    key.glob = rule.target == Target::AbsoluteGlob || rule.target == Target::WorkspaceGlob;
    if (key.glob) {
        if (!rule.pattern) {
            key.identity = Identity::Absent;
            return key;
        }
        // Only the outcome of the check is kept. The pattern text is the key either way, with
        // accepted and refused patterns marked apart.
        const bool accepted =
            PathPattern::create(*rule.pattern, rule.target == Target::AbsoluteGlob).has_value();
        key.identity = accepted ? Identity::GlobAccepted : Identity::GlobRefused;
        key.text = PlatformPathKey(*rule.pattern, windows);
        return key;
    }
    if (rule.target != Target::Absolute && rule.target != Target::Workspace) {
        key.identity = Identity::None;
        return key;
    }
    if (!rule.path) {
        key.identity = Identity::Absent;
        return key;
    }
    if (rule.target == Target::Absolute && halvern_policy::validated_absolute(*rule.path)) {
        key.identity = Identity::Selector;
        key.selector = PathSelector::absolute(*rule.path);
        return key;
    }
    if (rule.target == Target::Workspace) {
        if (auto selector = PathSelector::workspace(*rule.path)) {
            key.identity = Identity::Selector;
            key.selector = std::move(*selector);
            return key;
        }
    }
    // Reached by absolute and workspace paths that the policy model refuses.
    key.identity = Identity::Text;
    key.text = PlatformPathKey(*rule.path, windows);
    return key;
}

// An accepted pattern must pass both steps, normalizing and compiling. The fallback trims in a
// fixed order and only once: a refused " Foo.. " gives "foo", while "foo. ." gives "foo. " because
// white space is not trimmed again after the dots.
std::string domain_rule_key(std::string_view pattern) {
    if (auto normalized = halvern_policy::network::normalize_domain_pattern(pattern)) {
        if (halvern_policy::network::compile_domain_matcher(*normalized))
            return *normalized;
    }
    // A pattern the policy model refuses still needs a stable identity: trim Unicode white space
    // at both ends, then trailing dots, then lower-case ASCII letters.
    std::size_t start = 0;
    std::size_t end = pattern.size();
    while (start < end) {
        const auto step = halvern_text::decode_utf8_step(pattern, start);
        if (!step.valid || !halvern_text::is_white_space(step.code_point))
            break;
        start += step.length;
    }
    while (end > start) {
        // Steps back over continuation bytes (10xxxxxx) to the start of the last character. For
        // U+3000, stored as E3 80 80, that is two steps back to E3.
        std::size_t begin = end - 1;
        while (begin > start && (static_cast<unsigned char>(pattern[begin]) & 0xC0) == 0x80)
            --begin;
        const auto step = halvern_text::decode_utf8_step(pattern, begin);
        // The decoded character must end exactly at `end`; otherwise the tail is malformed and
        // trimming stops there.
        if (!step.valid || begin + step.length != end ||
            !halvern_text::is_white_space(step.code_point))
            break;
        end = begin;
    }
    while (end > start && pattern[end - 1] == '.')
        --end;
    return ascii_lowered(pattern.substr(start, end - start));
}

// The key holds either a parsed pattern or plain text. Text that cannot be lower-cased is used as
// it stands.
EnvironmentFilterKey environment_filter_key(std::string_view pattern) {
    if (auto valid =
            halvern_command::environment::EnvironmentPattern::create(std::string(pattern))) {
        return std::move(*valid);
    }
    return halvern_text::to_lower(pattern).value_or(std::string(pattern));
}

std::string named_pipe_key(std::string_view name) {
    return ascii_lowered(name);
}

}  // namespace halvern_config::merge
