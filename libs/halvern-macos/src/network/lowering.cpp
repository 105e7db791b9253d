// Lowering both sides of a network policy into its plan.
#include "network/lowering.hpp"

#include "halvern_policy_compose/network.hpp"
#include "halvern_sys/try.hpp"
#include "network/unix_socket_paths.hpp"

namespace halvern_macos::network {

using error::MacosNetworkError;
using halvern_policy::network::NetworkDecision;
using halvern_policy::network::NetworkMode;
using halvern_policy::network::NetworkPolicy;
using halvern_policy::network::UnixSocketMode;
using halvern_policy::network::UnixSocketRule;

namespace {

// Only the path of each rule is used here; whether it is granted comes from `input.decide`, which
// gives the effective answer. A path named by either side is therefore settled the same way,
// whichever side named it.
std::expected<MacosUnixSocketPlan, MacosNetworkError> lower_unix_socket_plan(
    const NetworkLoweringInput& input) {
    MacosUnixSocketPlan plan;
    // A full grant needs both sides: requested Enabled with a ceiling of Restricted gives false,
    // and the plan then lists single paths.
    plan.allow_all = input.requested.unix_socket_mode == UnixSocketMode::Enabled &&
                     input.ceiling.unix_socket_mode == UnixSocketMode::Enabled;
    UnixSocketPathSet paths;
    for (const NetworkPolicy* side : {&input.requested, &input.ceiling}) {
        // External on either side refuses the whole plan, even when the effective mode passed the
        // check in `lower_network`.
        if (side->mode == NetworkMode::External) {
            return std::unexpected(MacosNetworkError::external_ownership());
        }
        for (const UnixSocketRule& rule : side->unix_socket_rules()) {
            const auto decision = HALVERN_TRY(input.decide(rule.path));
            switch (decision) {
                case NetworkDecision::Deny:
                    // A grant of every socket cannot leave out a denied one.
                    if (plan.allow_all) {
                        return std::unexpected(
                            MacosNetworkError::unix_socket_policy(side->unix_socket_mode));
                    }
                    // Without the full grant a denied path is simply left out, since the plan
                    // lists only what is allowed.
                    break;
                case NetworkDecision::External:
                    return std::unexpected(MacosNetworkError::external_ownership());
                case NetworkDecision::Allow:
                    // Under the full grant the list stays empty. A path named on both sides is
                    // added twice, and the set keeps one entry.
                    if (!plan.allow_all) {
                        paths.add(rule.path);
                    }
                    break;
            }
        }
    }
    plan.paths = std::move(paths).finish();
    return plan;
}

}  // namespace

std::expected<MacosNetworkPlan, MacosNetworkError> lower_network(
    const NetworkLoweringInput& input) {
    if (input.effective_mode == NetworkMode::External) {
        return std::unexpected(MacosNetworkError::external_ownership());
    }
    MacosNetworkPlan plan;
    // When the network is disabled or local IPC is isolated, the socket rules are not walked, so
    // `unix_sockets` keeps its default and a denied path raises no error.
    if (input.effective_mode != NetworkMode::Disabled && !input.local_ipc_isolation) {
        plan.unix_sockets = HALVERN_TRY(lower_unix_socket_plan(input));
    }
    if (input.effective_mode == NetworkMode::Disabled) {
        plan.mode = MacosNetworkPlan::Mode::Disabled;
    } else {
        // An Enabled network with a single domain rule is restricted and becomes Proxied; with no
        // restriction it is Unrestricted.
        plan.mode = input.restricted ? MacosNetworkPlan::Mode::Proxied
                                     : MacosNetworkPlan::Mode::Unrestricted;
    }
    return plan;
}

std::expected<MacosNetworkPlan, MacosNetworkError> MacosNetworkPlan::lower(
    const halvern_backend_api::model::SandboxBackend& backend,
    const halvern_backend_api::model::PreparedBackendRequest& prepared) {
    const auto sandbox = prepared.sandbox(backend);
    if (!sandbox) {
        return std::unexpected(MacosNetworkError::backend_contract(sandbox.error()));
    }
    const auto& policy = (*sandbox)->network();
    const auto requirements = policy.requirements();
    using Requirements = halvern_policy_compose::network::NetworkRequirements;
    // Any mode other than the two named here becomes Disabled, so an unexpected value closes the
    // network rather than opening it.
    const NetworkMode mode = requirements.mode == Requirements::kEnabled    ? NetworkMode::Enabled
                             : requirements.mode == Requirements::kExternal ? NetworkMode::External
                                                                            : NetworkMode::Disabled;
    // One nonzero flag is enough. Isolation counts too, so an enabled but isolated network is
    // Proxied and carries no socket rules.
    const bool restricted = requirements.domain_rules || requirements.local_address_restrictions ||
                            requirements.resolved_targets || requirements.local_ipc_isolation ||
                            requirements.local_ipc_rules || requirements.local_ipc_deny_rules;
    // The input holds references and the lambda captures by reference, so neither may be kept
    // beyond this call.
    return lower_network(NetworkLoweringInput{
        policy.requested(), policy.ceiling(), mode, requirements.local_ipc_isolation != 0,
        restricted,
        [&](std::string_view path) -> std::expected<NetworkDecision, MacosNetworkError> {
            auto decision = prepared.network_decision_for_unix_socket(backend, path);
            if (!decision) {
                return std::unexpected(MacosNetworkError::backend_contract(decision.error()));
            }
            return *decision;
        }});
}

}  // namespace halvern_macos::network
