/*
 * Builds rules, filesystem and network policies and whole sandbox policies in one call each,
 * unwrapping fallible builders with value(), so that a refused input ends the calling test with an
 * exception. Rules come from the selector and glob helpers and enter a policy through with_rule;
 * sandbox_policy then pairs the result with a network policy.
 */
#pragma once

// Small builders of policies for the tests of every library that takes one: the only place in
// the tests that knows how the policy library builds its values.

#include <string>
#include <vector>

#include "halvern_policy/filesystem.hpp"
#include "halvern_policy/network.hpp"
#include "halvern_policy/sandbox_policy.hpp"

namespace halvern_policy::testing {

using halvern_policy::AccessMode;
using halvern_policy::SandboxPolicy;
using halvern_policy::filesystem::FilesystemMode;
using halvern_policy::filesystem::FilesystemPolicy;
using halvern_policy::filesystem::FilesystemRule;
using halvern_policy::network::NetworkMode;
using halvern_policy::network::NetworkPolicy;
using halvern_policy::path::PathPattern;
using halvern_policy::path::PathSelector;

// Restricted goes through its factory to get the protected .git entry. Validation refuses such an
// entry in the other modes, so for them only the mode of a default policy is set.
inline FilesystemPolicy filesystem_of_mode(FilesystemMode mode) {
    if (mode == FilesystemMode::Restricted) {
        return FilesystemPolicy::restricted({});
    }
    FilesystemPolicy policy;
    policy.mode = mode;
    return policy;
}

// value() throws when the member with_rule refuses the rule, for example because the policy is not
// restricted.
inline FilesystemPolicy with_rule(FilesystemPolicy policy, FilesystemRule rule) {
    return std::move(policy).with_rule(std::move(rule)).value();
}

// A restricted policy (protecting .git) with these rules, each added through with_rule.
inline FilesystemPolicy restricted(std::vector<FilesystemRule> rules) {
    FilesystemPolicy policy = FilesystemPolicy::restricted({});
    for (auto& rule : rules) {
        // The policy is moved into the call, so the result must be stored back before the next
        // rule is added.
        policy = with_rule(std::move(policy), std::move(rule));
    }
    return policy;
}

inline FilesystemRule selector_rule(PathSelector selector, AccessMode access,
                                    halvern_policy::filesystem::MissingPathBehavior missing =
                                        halvern_policy::filesystem::MissingPathBehavior::Error) {
    FilesystemRule rule = FilesystemRule::from_target(std::move(selector), access).value();
    rule.missing_path = missing;
    return rule;
}

inline FilesystemRule absolute_rule(const std::string& path, AccessMode access,
                                    halvern_policy::filesystem::MissingPathBehavior missing =
                                        halvern_policy::filesystem::MissingPathBehavior::Error) {
    return selector_rule(PathSelector::absolute(path), access, missing);
}

inline FilesystemRule deny_glob(const std::string& pattern, bool absolute = true) {
    // Deny is the one access that a glob rule may have, so the helper takes no access argument.
    return FilesystemRule::from_target(PathPattern::create(pattern, absolute).value(),
                                       AccessMode::Deny)
        .value();
}

inline NetworkPolicy network_of_mode(NetworkMode mode) {
    NetworkPolicy policy;
    policy.mode = mode;
    return policy;
}

inline SandboxPolicy sandbox_policy(FilesystemPolicy filesystem, NetworkPolicy network) {
    return SandboxPolicy{std::move(filesystem), std::move(network)};
}

inline SandboxPolicy sandbox_policy(FilesystemMode filesystem, NetworkMode network) {
    return sandbox_policy(filesystem_of_mode(filesystem), network_of_mode(network));
}

}  // namespace halvern_policy::testing
