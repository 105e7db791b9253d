/*
 * Turns modes, paths and glob patterns into policy values for tests. Steps that can fail are
 * unwrapped on the spot with value(), so callers get plain values and must pass valid input. The
 * smaller builders feed the larger ones, from rule to filesystem policy to sandbox policy.
 */
#pragma once

// Small builders of the policies these tests compose: the only place that knows how the policy
// library builds its values.

#include <string>

#include "halvern_policy/filesystem.hpp"
#include "halvern_policy/network.hpp"
#include "halvern_policy/sandbox_policy.hpp"

namespace compose_test {

using halvern_policy::AccessMode;
using halvern_policy::SandboxPolicy;
using halvern_policy::filesystem::FilesystemMode;
using halvern_policy::filesystem::FilesystemPolicy;
using halvern_policy::filesystem::FilesystemRule;
using halvern_policy::network::NetworkMode;
using halvern_policy::network::NetworkPolicy;
using halvern_policy::path::PathPattern;
using halvern_policy::path::PathSelector;

// Restricted goes through its own factory with an empty rule list; for the other modes a default
// policy with the mode overwritten is enough.
inline FilesystemPolicy filesystem_of_mode(FilesystemMode mode) {
    if (mode == FilesystemMode::Restricted) {
        return FilesystemPolicy::restricted({});
    }
    FilesystemPolicy policy;
    policy.mode = mode;
    return policy;
}

// Both parameters are taken by value and moved on, so a caller that passes an lvalue keeps its own
// policy unchanged.
inline FilesystemPolicy with_rule(FilesystemPolicy policy, FilesystemRule rule) {
    return std::move(policy).with_rule(std::move(rule)).value();
}

inline FilesystemRule selector_rule(PathSelector selector, AccessMode access) {
    return FilesystemRule::from_target(std::move(selector), access).value();
}

inline FilesystemRule absolute_rule(const std::string& path, AccessMode access) {
    return selector_rule(PathSelector::absolute(path), access);
}

// The access is fixed to Deny, and absolute is handed to PathPattern::create together with the
// pattern.
inline FilesystemRule deny_glob(const std::string& pattern, bool absolute = true) {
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

// Neither side carries rules in this form; use the other overload when a test needs some.
inline SandboxPolicy sandbox_policy(FilesystemMode filesystem, NetworkMode network) {
    return sandbox_policy(filesystem_of_mode(filesystem), network_of_mode(network));
}

}  // namespace compose_test
