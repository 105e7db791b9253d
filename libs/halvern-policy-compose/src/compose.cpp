/*
 * Turns a borrowed request and its ceiling into one self-contained sandbox, or into the first
 * error met. Control runs in a fixed order: normalise both policies, compare the boundary modes,
 * check the owners, reconcile the roots, then create the identity and assemble. Later steps rely
 * on earlier ones, since the owner check takes one flag per boundary and so needs both sides to
 * agree already. The two root builders share one template and run before composition.
 */
#include "halvern_policy_compose/compose.hpp"

#include "halvern_sys/try.hpp"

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
        // Both owners must be present before they are compared, so two absent owners do not count
        // as shared.
        const bool shared = request_owner && ceiling_owner && *request_owner == *ceiling_owner;
        if (!shared) {
            // When both boundaries are external, the error names the filesystem.
            return std::unexpected(CompositionError::external_owner_mismatch(
                filesystem_external ? CompositionBoundary::Filesystem
                                    : CompositionBoundary::Network));
        }
        return {};
    }
    // An owner on one side alone is enough to fail here.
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
    // Replaces any roots set earlier instead of merging. An empty list still leaves the field
    // present, which for a ceiling grants nothing, while an absent one skips the check.
    extended.workspace_roots = HALVERN_TRY(normalize_roots(roots));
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

    auto requested_policy =
        HALVERN_TRY(taken.requested->normalized(), CompositionError::invalid_requested_policy);
    auto ceiling_policy =
        HALVERN_TRY(ceiling.policy.normalized(), CompositionError::invalid_ceiling);

    // From here the flag speaks for both sides: External against Restricted gives true != false
    // and stops with a conflict, whatever owners were supplied.
    const bool filesystem_external = requested_policy.filesystem.mode == FilesystemMode::External;
    if (filesystem_external != (ceiling_policy.filesystem.mode == FilesystemMode::External)) {
        return std::unexpected(
            CompositionError::enforcement_ownership_conflict(CompositionBoundary::Filesystem));
    }
    const bool network_external = requested_policy.network.mode == NetworkMode::External;
    if (network_external != (ceiling_policy.network.mode == NetworkMode::External)) {
        return std::unexpected(
            CompositionError::enforcement_ownership_conflict(CompositionBoundary::Network));
    }
    HALVERN_TRY(check_owners(filesystem_external, network_external, taken.external_owner,
                             ceiling.external_owner));

    auto roots = HALVERN_TRY(
        compose::compose_workspace_roots(taken.workspace_roots, ceiling.workspace_roots));

    // Made anew on each call, so composing equal inputs twice gives two sandboxes that refuse each
    // other's path contexts.
    ContextIdentity identity = ContextIdentity::create();
    // The policies are moved out of the local normalised values, but both environments are copied
    // from the borrowed objects, so the sandbox does not depend on their lifetime.
    return EffectiveSandbox(
        filesystem::EffectiveFilesystemPolicy(std::move(requested_policy.filesystem),
                                              std::move(ceiling_policy.filesystem),
                                              std::move(identity)),
        network::EffectiveNetworkPolicy(std::move(requested_policy.network),
                                        std::move(ceiling_policy.network)),
        std::move(roots.first), std::move(roots.second),
        environment::EffectiveEnvironment(*taken.environment, ceiling.environment));
}

}  // namespace halvern_policy_compose::model::types
