#include "halvern_policy_compose/compose.hpp"

namespace halvern_policy_compose::model::types {

namespace {

using halvern_policy::filesystem::FilesystemMode;
using halvern_policy::network::NetworkMode;

// Step 5: an external boundary needs one owner token shared by request and ceiling; without an
// external boundary no side may carry an owner at all.
std::expected<void, CompositionError> check_owners(
    bool filesystem_external, bool network_external,
    const std::optional<ownership::ExternalOwner>& request_owner,
    const std::optional<ownership::ExternalOwner>& ceiling_owner) {
    if (filesystem_external || network_external) {
        const bool shared = request_owner && ceiling_owner && *request_owner == *ceiling_owner;
        if (!shared) {
            return std::unexpected(CompositionError::external_owner_mismatch(
                filesystem_external ? CompositionBoundary::Filesystem
                                    : CompositionBoundary::Network));
        }
        return {};
    }
    if (request_owner || ceiling_owner) {
        return std::unexpected(
            CompositionError::unexpected_external_owner(CompositionBoundary::Filesystem));
    }
    return {};
}

// The ceiling's and the request's builder alike: the value with the normalised roots.
template <class T>
std::expected<T, CompositionError> with_normalized_roots(T&& value, const WorkspaceRoots& roots) {
    T extended = std::move(value);
    auto normalized = normalize_roots(roots);
    if (!normalized) {
        return std::unexpected(std::move(normalized.error()));
    }
    extended.workspace_roots = std::move(*normalized);
    return extended;
}

}  // namespace

std::expected<PolicyCeiling, CompositionError> PolicyCeiling::with_workspace_roots(
    PolicyCeiling&& ceiling, const WorkspaceRoots& roots) {
    return with_normalized_roots(std::move(ceiling), roots);
}

std::expected<CompositionRequest, CompositionError> CompositionRequest::with_workspace_roots(
    CompositionRequest&& request, const WorkspaceRoots& roots) {
    return with_normalized_roots(std::move(request), roots);
}

std::expected<EffectiveSandbox, CompositionError> compose_sandbox(CompositionRequest&& request) {
    const CompositionRequest taken = std::move(request);
    const PolicyCeiling& ceiling = *taken.ceiling;

    auto requested_policy = taken.requested->normalized();
    if (!requested_policy) {
        return std::unexpected(
            CompositionError::invalid_requested_policy(std::move(requested_policy.error())));
    }
    auto ceiling_policy = ceiling.policy.normalized();
    if (!ceiling_policy) {
        return std::unexpected(
            CompositionError::invalid_ceiling(std::move(ceiling_policy.error())));
    }

    const bool filesystem_external = requested_policy->filesystem.mode == FilesystemMode::External;
    if (filesystem_external != (ceiling_policy->filesystem.mode == FilesystemMode::External)) {
        return std::unexpected(
            CompositionError::enforcement_ownership_conflict(CompositionBoundary::Filesystem));
    }
    const bool network_external = requested_policy->network.mode == NetworkMode::External;
    if (network_external != (ceiling_policy->network.mode == NetworkMode::External)) {
        return std::unexpected(
            CompositionError::enforcement_ownership_conflict(CompositionBoundary::Network));
    }
    if (auto owners = check_owners(filesystem_external, network_external, taken.external_owner,
                                   ceiling.external_owner);
        !owners) {
        return std::unexpected(std::move(owners.error()));
    }

    auto roots = compose::compose_workspace_roots(taken.workspace_roots, ceiling.workspace_roots);
    if (!roots) {
        return std::unexpected(std::move(roots.error()));
    }

    ContextIdentity identity = ContextIdentity::create();
    return EffectiveSandbox(
        filesystem::EffectiveFilesystemPolicy(std::move(requested_policy->filesystem),
                                              std::move(ceiling_policy->filesystem),
                                              std::move(identity)),
        network::EffectiveNetworkPolicy(std::move(requested_policy->network),
                                        std::move(ceiling_policy->network)),
        std::move(roots->first), std::move(roots->second),
        environment::EffectiveEnvironment(*taken.environment, ceiling.environment));
}

}  // namespace halvern_policy_compose::model::types
