// Deciding access at a path: the walk over the rules, for one question or for many.
#include "halvern_policy/filesystem_decisions.hpp"

#include <algorithm>
#include <optional>
#include <ranges>

#include "halvern_path/components.hpp"
#include "halvern_path/lexical.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_policy::filesystem {

namespace {

using halvern_path::ComponentKind;

constexpr std::string_view kGlobCharacters = "*?[]{}";

// How deep a scope reaches: / counts 0, /Users/me 2, /w/p/. 2.
std::size_t name_count(std::string_view path) {
    const auto components = halvern_path::significant_components(path);
    return std::ranges::count_if(
        components, [](const halvern_path::Component& c) { return c.kind == ComponentKind::Name; });
}

// Whether `path` lies within one of the selector's resolved paths, and the depth of the deepest
// such path.
std::optional<std::size_t> deepest_containing(const PathSelector& selector, std::string_view path,
                                              const PathResolutionContext& context) {
    std::optional<std::size_t> deepest;
    for (const std::string& scope : selector.resolve(context)) {
        if (halvern_path::is_within(path, scope)) {
            deepest = std::max(deepest.value_or(0), name_count(scope));
        }
    }
    return deepest;
}

struct Proposal {
    AccessDecision decision;
    std::size_t specificity;
};

// What one matching, non-denying rule proposes for the path, or nothing when it does not match.
std::optional<Proposal> propose(const FilesystemRule& rule, std::string_view path,
                                const PathResolutionContext& context) {
    std::size_t specificity = 0;
    if (rule.target.is_glob()) {
        if (!rule.target.glob().matches(path, context)) {
            return std::nullopt;
        }
        specificity = rule.target.glob().specificity();
    } else {
        const auto depth = deepest_containing(rule.target.selector(), path, context);
        if (!depth) {
            return std::nullopt;
        }
        specificity = *depth;
    }
    switch (rule.access) {
        case AccessMode::Deny:
            return Proposal{AccessDecision::Deny, specificity};
        case AccessMode::Read:
            return Proposal{AccessDecision::Read, specificity};
        case AccessMode::Write:
            break;
    }
    std::optional<std::size_t> read_only_depth;
    for (const PathSelector& subpath : rule.read_only_subpaths) {
        if (const auto depth = deepest_containing(subpath, path, context)) {
            read_only_depth = std::max(read_only_depth.value_or(0), *depth);
        }
    }
    if (read_only_depth) {
        return Proposal{AccessDecision::Read, std::max(specificity, *read_only_depth)};
    }
    return Proposal{AccessDecision::Write, specificity};
}

// The three path checks that come before any mode.
std::expected<void, PolicyError> check_path(std::string_view path) {
    if (path::contains_nul(path)) {
        return std::unexpected(PolicyError::path_contains_nul(std::string(path)));
    }
    if (!path.starts_with('/')) {
        return std::unexpected(PolicyError::expected_absolute(std::string(path)));
    }
    if (halvern_path::contains_parent_traversal(path)) {
        return std::unexpected(PolicyError::parent_traversal(std::string(path)));
    }
    return {};
}

// The walk over the rules at `positions` (ascending, and holding every rule that matches the
// path) of a policy that passed the path checks: a matching Deny ends it, otherwise the most
// specific proposal wins and equal ones give Write only when all are Write.
template <typename Positions>
AccessDecision decide(const FilesystemPolicy& policy, const Positions& positions,
                      std::string_view path, const PathResolutionContext& context) {
    switch (policy.mode) {
        case FilesystemMode::Unrestricted:
            return AccessDecision::Write;
        case FilesystemMode::External:
            return AccessDecision::External;
        case FilesystemMode::Restricted:
            break;
    }
    std::optional<Proposal> best;
    for (const std::size_t position : positions) {
        const auto proposal = propose(policy.rules[position], path, context);
        if (!proposal) {
            continue;
        }
        if (proposal->decision == AccessDecision::Deny) {
            return AccessDecision::Deny;
        }
        if (!best || proposal->specificity > best->specificity) {
            best = proposal;
        } else if (proposal->specificity == best->specificity) {
            const bool both_write = best->decision == AccessDecision::Write &&
                                    proposal->decision == AccessDecision::Write;
            best->decision = both_write ? AccessDecision::Write : AccessDecision::Read;
        }
    }
    if (!best) {
        return AccessDecision::Deny;
    }
    if (best->decision == AccessDecision::Write &&
        std::ranges::any_of(policy.protected_relative_paths, [&](const std::string& p) {
            return halvern_path::contains_component_path(path, p);
        })) {
        return AccessDecision::Read;
    }
    return best->decision;
}

// "/" before each name: the key that globs are filed under.
std::string names_key(const std::vector<std::string>& names) {
    std::string key;
    for (const std::string& name : names) {
        key += '/';
        key += name;
    }
    return key;
}

// The leading component texts of a glob that match one name exactly.
std::vector<std::string> literal_lead(const PathPattern& pattern) {
    std::vector<std::string> lead;
    for (const std::string& text : pattern.component_texts()) {
        if (text.find_first_of(kGlobCharacters) != std::string::npos) {
            break;
        }
        lead.push_back(text);
    }
    return lead;
}

}  // namespace

std::expected<AccessDecision, PolicyError> FilesystemPolicy::access_for_path(
    std::string_view path, const PathResolutionContext& context) const {
    HALVERN_TRY(check_path(path));
    return decide(*this, std::views::iota(std::size_t{0}, rules.size()), path, context);
}

FilesystemDecisions::FilesystemDecisions(const FilesystemPolicy& policy,
                                         const PathResolutionContext& context)
    : policy_(&policy), context_(&context) {
    for (std::size_t position = 0; position < policy.rules.size(); ++position) {
        const FilesystemTarget& target = policy.rules[position].target;
        if (!target.is_glob()) {
            for (const std::string& scope : target.selector().resolve(context)) {
                selectors_.insert(scope, position);
            }
            continue;
        }
        const PathPattern& pattern = target.glob();
        const std::string lead = names_key(literal_lead(pattern));
        if (pattern.is_absolute()) {
            globs_[lead].push_back(position);
            continue;
        }
        for (const std::string& root : context.workspace_roots().paths()) {
            globs_[names_key(path::path_components(root).names) + lead].push_back(position);
        }
    }
}

std::vector<std::size_t> FilesystemDecisions::candidates(std::string_view path) const {
    std::vector<std::size_t> positions = selectors_.containing(path);
    if (!globs_.empty()) {
        // A glob matches names that begin with its literal ones, so it is filed under one of the
        // path's own leading runs of names.
        const auto names = path::path_components(path).names;
        std::string key;
        for (std::size_t count = 0;; ++count) {
            if (const auto found = globs_.find(key); found != globs_.end()) {
                positions.insert(positions.end(), found->second.begin(), found->second.end());
            }
            if (count == names.size()) {
                break;
            }
            key += '/';
            key += names[count];
        }
        std::ranges::sort(positions);
        const auto repeated = std::ranges::unique(positions);
        positions.erase(repeated.begin(), repeated.end());
    }
    return positions;
}

std::expected<AccessDecision, PolicyError> FilesystemDecisions::access_for_path(
    std::string_view path) const {
    HALVERN_TRY(check_path(path));
    return decide(*policy_, candidates(path), path, *context_);
}

}  // namespace halvern_policy::filesystem
