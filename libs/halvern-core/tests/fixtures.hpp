/*
 * Gives the preflight tests a short path from a policy to a grant. PlanInputs holds a policy with
 * its context, composes the sandbox and builds the plan; grant_for then approves a chosen
 * capability set for that plan's request, and filesystem_set and network_set build such sets.
 * Results are unwrapped with value(), so bad fixture data throws instead of giving a half-built
 * object.
 */
#pragma once

// Small builders of policies, sandboxes and identities for the preflight tests.

#include <optional>
#include <string>
#include <vector>

#include "halvern_core/preflight/plan.hpp"
#include "halvern_permissions/grant.hpp"
#include "halvern_policy/filesystem.hpp"
#include "halvern_policy/network.hpp"
#include "halvern_policy_testing/policies.hpp"

namespace preflight_test {

using halvern::preflight::EnvironmentSpec;
using halvern::preflight::PathResolutionContext;
using halvern::preflight::PolicyCeiling;
using halvern::preflight::PreflightIdentity;
using halvern::preflight::PreflightPlan;
using halvern::preflight::SandboxPolicy;
using halvern_permissions::FilesystemCapability;
using halvern_permissions::FilesystemOperation;
using halvern_permissions::GrantAuthority;
using halvern_permissions::NetworkCapability;
using halvern_permissions::PermissionGrant;
using halvern_permissions::PermissionScope;
using halvern_permissions::PermissionSet;
using halvern_permissions::PlatformId;
using halvern_policy::AccessMode;
using halvern_policy::filesystem::FilesystemMode;
using halvern_policy::filesystem::FilesystemPolicy;
using halvern_policy::filesystem::FilesystemRule;
using halvern_policy::network::NetworkMode;
using halvern_policy::network::NetworkPolicy;
using halvern_policy::path::PathPattern;
using halvern_policy::path::PathSelector;
using halvern_policy::testing::deny_glob;
using halvern_policy::testing::restricted;
using halvern_policy::testing::selector_rule;
using halvern_policy_compose::CompositionRequest;
using halvern_policy_compose::EffectiveSandbox;
using halvern_policy_compose::ownership::ExternalOwner;

// The same for each plan, so requests built from it differ only in their capabilities.
inline PreflightIdentity identity() {
    return PreflightIdentity::create("tool", "1.0", halvern::preflight::sha256_digest("manifest"),
                                     halvern::preflight::sha256_digest("config"), PlatformId::Macos,
                                     "arm64");
}

inline PathResolutionContext workspaces(const std::vector<std::string>& roots) {
    PathResolutionContext context;
    for (const std::string& root : roots) {
        // The call consumes the context and returns the extended one, hence the move and the
        // assignment back.
        context = std::move(context).with_workspace_root(root).value();
    }
    return context;
}

// The inputs of one plan: the policy is composed under itself as the ceiling, with the
// context's workspace roots on both sides. An owner, when given, proves both sides' external
// boundaries.
struct PlanInputs {
    // The order of these members matters: they are initialized in this order, and ceiling reads
    // policy, context, environment and owner, so it must stay last. It is built from the members
    // because the constructor's parameters have been moved from by then.
    SandboxPolicy policy;
    PathResolutionContext context;
    EnvironmentSpec environment;
    std::optional<ExternalOwner> owner;
    PolicyCeiling ceiling;

    PlanInputs(SandboxPolicy requested, PathResolutionContext runtime,
               std::optional<ExternalOwner> external_owner = std::nullopt)
        : policy(std::move(requested)),
          context(std::move(runtime)),
          owner(std::move(external_owner)),
          ceiling{policy, context.workspace_roots().paths(), environment, owner} {}

    // The roots and the owner repeat what the ceiling holds. An external boundary needs one owner
    // proof shared by both sides, so without the owner here composing such a policy would fail and
    // value() would throw.
    EffectiveSandbox compose() const {
        CompositionRequest request{policy, environment, ceiling};
        request.workspace_roots = context.workspace_roots().paths();
        request.external_owner = owner;
        return halvern_policy_compose::compose::compose(std::move(request)).value();
    }

    // Composes a fresh sandbox on each call, so one PlanInputs can supply several plans.
    PreflightPlan plan() const {
        return PreflightPlan::from_policy_with_ceiling(policy, context, compose(), environment,
                                                       ceiling, identity())
            .value();
    }
};

// The grant is tied to plan.request, so another plan with a different request refuses it. approved
// may hold less than the plan asks for, which makes the grant partial.
inline PermissionGrant grant_for(const PreflightPlan& plan, PermissionSet approved,
                                 std::optional<std::uint64_t> expires_at = std::nullopt) {
    return GrantAuthority()
        .approve_with(plan.request, std::move(approved), PermissionScope::Launch, expires_at)
        .value();
}

inline PermissionSet filesystem_set(
    std::vector<std::pair<FilesystemOperation, std::string>> entries) {
    PermissionSet set;
    for (auto& [operation, path] : entries) {
        set = std::move(set).with_filesystem(FilesystemCapability::create(operation, path).value());
    }
    return set;
}

// The strings must be spelled as in the request, for example unix:/run/a.sock for the socket path
// /run/a.sock.
inline PermissionSet network_set(const std::vector<std::string>& endpoints) {
    PermissionSet set;
    for (const std::string& endpoint : endpoints) {
        set = std::move(set).with_network(NetworkCapability::create(endpoint).value());
    }
    return set;
}

}  // namespace preflight_test
