#pragma once

// Small builders of policies, sandboxes and identities for the preflight tests.

#include <optional>
#include <string>
#include <vector>

#include "halvern_core/preflight/plan.hpp"
#include "halvern_policy/filesystem.hpp"
#include "halvern_policy/network.hpp"

namespace preflight_test {

using halvern::preflight::EnvironmentSpec;
using halvern::preflight::PathResolutionContext;
using halvern::preflight::PolicyCeiling;
using halvern::preflight::PreflightIdentity;
using halvern::preflight::PreflightPlan;
using halvern::preflight::SandboxPolicy;
using halvern_permissions::PlatformId;
using halvern_policy::AccessMode;
using halvern_policy::filesystem::FilesystemMode;
using halvern_policy::filesystem::FilesystemPolicy;
using halvern_policy::filesystem::FilesystemRule;
using halvern_policy::network::NetworkMode;
using halvern_policy::network::NetworkPolicy;
using halvern_policy::path::PathPattern;
using halvern_policy::path::PathSelector;
using halvern_policy_compose::CompositionRequest;
using halvern_policy_compose::EffectiveSandbox;

inline PreflightIdentity identity() {
    return PreflightIdentity::create("tool", "1.0", halvern::preflight::sha256_digest("manifest"),
                                     halvern::preflight::sha256_digest("config"), PlatformId::Macos,
                                     "arm64");
}

inline FilesystemRule selector_rule(PathSelector selector, AccessMode access) {
    return FilesystemRule::from_target(std::move(selector), access).value();
}

inline FilesystemRule deny_glob(const std::string& pattern) {
    return FilesystemRule::from_target(PathPattern::create(pattern, true).value(), AccessMode::Deny)
        .value();
}

inline FilesystemPolicy restricted(std::vector<FilesystemRule> rules) {
    FilesystemPolicy policy = FilesystemPolicy::restricted({});
    for (auto& rule : rules) {
        policy = std::move(policy).with_rule(std::move(rule)).value();
    }
    return policy;
}

inline PathResolutionContext workspaces(const std::vector<std::string>& roots) {
    PathResolutionContext context;
    for (const std::string& root : roots) {
        context = std::move(context).with_workspace_root(root).value();
    }
    return context;
}

// The inputs of one plan: the policy is composed under itself as the ceiling, with the
// context's workspace roots on both sides.
struct PlanInputs {
    SandboxPolicy policy;
    PathResolutionContext context;
    EnvironmentSpec environment;
    PolicyCeiling ceiling;

    PlanInputs(SandboxPolicy requested, PathResolutionContext runtime)
        : policy(std::move(requested)),
          context(std::move(runtime)),
          ceiling{policy, context.workspace_roots().paths(), environment, std::nullopt} {}

    EffectiveSandbox compose() const {
        CompositionRequest request{policy, environment, ceiling};
        request.workspace_roots = context.workspace_roots().paths();
        return halvern_policy_compose::compose::compose(std::move(request)).value();
    }

    PreflightPlan plan() const {
        return PreflightPlan::from_policy_with_ceiling(policy, context, compose(), environment,
                                                       ceiling, identity())
            .value();
    }
};

}  // namespace preflight_test
