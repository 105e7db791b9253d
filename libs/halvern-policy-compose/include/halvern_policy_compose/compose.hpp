#pragma once

#include <expected>
#include <optional>

#include "halvern_command/environment.hpp"
#include "halvern_policy/sandbox_policy.hpp"
#include "halvern_policy_compose/borrowed.hpp"
#include "halvern_policy_compose/error.hpp"
#include "halvern_policy_compose/ownership.hpp"
#include "halvern_policy_compose/roots.hpp"
#include "halvern_policy_compose/sandbox.hpp"

namespace halvern_policy_compose::model::types {

using halvern_command::environment::EnvironmentSpec;
using halvern_policy::SandboxPolicy;

// The most a launch may be granted. Owned by its builder.
struct PolicyCeiling {
    SandboxPolicy policy;
    std::optional<WorkspaceRoots> workspace_roots;
    EnvironmentSpec environment;
    std::optional<ownership::ExternalOwner> external_owner;

    // The ceiling with the normalised roots (present, possibly empty), or the error.
    static std::expected<PolicyCeiling, CompositionError> with_workspace_roots(
        PolicyCeiling&& ceiling, const WorkspaceRoots& roots);
};

// What a caller asks to compose. The policy, the environment and the ceiling are borrowed and
// must outlive the request; build the ceiling completely before borrowing it. The roots and the
// owner start absent.
struct CompositionRequest {
    CompositionRequest(Borrowed<SandboxPolicy> requested_policy,
                       Borrowed<EnvironmentSpec> requested_environment,
                       Borrowed<PolicyCeiling> policy_ceiling)
        : requested(requested_policy),
          environment(requested_environment),
          ceiling(policy_ceiling) {}

    Borrowed<SandboxPolicy> requested;
    Borrowed<EnvironmentSpec> environment;
    Borrowed<PolicyCeiling> ceiling;
    std::optional<WorkspaceRoots> workspace_roots;
    std::optional<ownership::ExternalOwner> external_owner;

    static std::expected<CompositionRequest, CompositionError> with_workspace_roots(
        CompositionRequest&& request, const WorkspaceRoots& roots);
};

std::expected<EffectiveSandbox, CompositionError> compose_sandbox(CompositionRequest&& request);

}  // namespace halvern_policy_compose::model::types

namespace halvern_policy_compose::compose {

// Normalises both policies, checks who enforces each boundary and the workspace roots, and
// binds the result to a fresh identity. The first failing check is returned and nothing is
// built; the borrowed inputs are never changed.
inline std::expected<model::types::EffectiveSandbox, CompositionError> compose(
    model::types::CompositionRequest&& request) {
    return model::types::compose_sandbox(std::move(request));
}

}  // namespace halvern_policy_compose::compose

namespace halvern_policy_compose {
using model::types::CompositionRequest;
using model::types::PolicyCeiling;
}  // namespace halvern_policy_compose
