#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "halvern_command/environment.hpp"
#include "halvern_core/preflight/error.hpp"
#include "halvern_permissions/clock.hpp"
#include "halvern_permissions/grant.hpp"
#include "halvern_permissions/model.hpp"
#include "halvern_policy/context.hpp"
#include "halvern_policy/sandbox_policy.hpp"
#include "halvern_policy_compose/compose.hpp"

namespace halvern::preflight {

using halvern_command::environment::EnvironmentSpec;
using halvern_permissions::PermissionGrant;
using halvern_permissions::PermissionRequest;
using halvern_permissions::PlatformId;
using halvern_policy::PathResolutionContext;
using halvern_policy::SandboxPolicy;
using halvern_policy_compose::EffectiveSandbox;
using halvern_policy_compose::PolicyCeiling;
using halvern_policy_compose::model::WorkspaceRoots;

// Who asks for a launch. Unchecked here: building the request checks every text.
struct PreflightIdentity {
    std::string tool_id;
    std::string tool_version;
    std::string manifest_digest;
    std::string config_digest;
    std::string architecture;
    PlatformId platform;

    static PreflightIdentity create(std::string tool_id, std::string tool_version,
                                    std::string manifest_digest, std::string config_digest,
                                    PlatformId platform, std::string architecture) {
        return PreflightIdentity{std::move(tool_id),         std::move(tool_version),
                                 std::move(manifest_digest), std::move(config_digest),
                                 std::move(architecture),    platform};
    }
};

// Owned copies of what composed the plan's sandbox, so that a partial grant can be composed
// again, narrower, under the same ceiling.
struct NarrowingInputs {
    SandboxPolicy policy;
    PathResolutionContext path_context;
    EnvironmentSpec environment;
    PolicyCeiling ceiling;
    std::optional<WorkspaceRoots> workspace_roots;
};

// The sandbox a grant authorised, and that grant.
struct AuthorizedPlan {
    EffectiveSandbox effective;
    PermissionGrant grant;
};

// The request a trusted approver decides on before a launch, with the composed sandbox it
// describes.
struct PreflightPlan {
    PermissionRequest request;
    EffectiveSandbox effective;
    std::optional<NarrowingInputs> narrowing;

    // Without narrowing inputs, only a full grant can authorise the plan.
    static std::expected<PreflightPlan, PreflightError> from_policy(
        const SandboxPolicy& policy, const PathResolutionContext& context,
        EffectiveSandbox&& effective, PreflightIdentity&& identity);

    static std::expected<PreflightPlan, PreflightError> from_policy_with_ceiling(
        const SandboxPolicy& policy, const PathResolutionContext& context,
        const EffectiveSandbox& effective, const EnvironmentSpec& environment,
        const PolicyCeiling& ceiling, PreflightIdentity&& identity);

    // The plan whose request also asks to run `program` as a child process: a new grant id.
    static std::expected<PreflightPlan, PreflightError> with_process_program(PreflightPlan&& plan,
                                                                             std::string program);

    // Whether the grant allows this launch, and under which sandbox; its expiry is judged by
    // `clock`. The plan is unchanged.
    std::expected<AuthorizedPlan, PreflightError> authorize(
        PermissionGrant&& grant, const halvern_permissions::UnixClock& clock =
                                     halvern_permissions::system_unix_clock()) const;
};

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_digest(std::string_view bytes);

}  // namespace halvern::preflight

namespace halvern::preflight {

// The Restricted base filesystem policy keeping only the approved paths and every deny.
std::expected<halvern_policy::filesystem::FilesystemPolicy, PreflightError> narrow_filesystem(
    const halvern_policy::filesystem::FilesystemPolicy& base, const PathResolutionContext& context,
    const std::vector<halvern_permissions::FilesystemCapability>& approved);

// The base network policy keeping only the approved endpoints and every deny.
std::expected<halvern_policy::network::NetworkPolicy, PreflightError> narrow_network(
    const halvern_policy::network::NetworkPolicy& base,
    const std::vector<halvern_permissions::NetworkCapability>& approved);

}  // namespace halvern::preflight
