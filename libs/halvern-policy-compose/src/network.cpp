/*
 * Answers network questions for a requested policy under a ceiling by asking both sides and
 * allowing only what both allow. Domain and socket queries share both_sides(), which stops at the
 * first error and otherwise passes the two answers to meet(). Connection checks follow the same
 * order but keep the requested side's decision when both allow. requirements() instead reads the
 * settings of both sides to tell which features a backend has to enforce.
 */
#include "halvern_policy_compose/network.hpp"

#include <algorithm>

namespace halvern_policy_compose::network {

namespace {

using halvern_policy::PolicyError;
using halvern_policy::network::DomainMode;
using halvern_policy::network::NetworkMode;
using halvern_policy::network::RuleAccess;
using halvern_policy::network::UnixSocketMode;

// Lets queries on a single policy return this module's error type: a success is moved through
// unchanged and a failure is wrapped with the Network boundary.
template <class Decision>
std::expected<Decision, CompositionError> as_network_error(
    std::expected<Decision, PolicyError>&& result) {
    if (!result) {
        return std::unexpected(CompositionError::policy_evaluation(CompositionBoundary::Network,
                                                                   std::move(result.error())));
    }
    return std::move(*result);
}

// Both sides must agree: Allow with Allow, External with External; anything else denies.
NetworkDecision meet(NetworkDecision requested, NetworkDecision ceiling) {
    // Equality alone is not enough, since the shared value must also be one that grants something.
    // Allow with External denies, because neither side accepted the other's kind of enforcement.
    if (requested == ceiling &&
        (requested == NetworkDecision::Allow || requested == NetworkDecision::External)) {
        return requested;
    }
    return NetworkDecision::Deny;
}

// The same question goes to each side through ask, so the two cannot be given different arguments.
// If the requested side fails, the ceiling is not asked and the requested side's error is
// returned.
template <class Ask>
std::expected<NetworkDecision, CompositionError> both_sides(const NetworkPolicy& requested,
                                                            const NetworkPolicy& ceiling, Ask ask) {
    const auto first = as_network_error(ask(requested));
    if (!first) {
        return first;
    }
    const auto second = as_network_error(ask(ceiling));
    if (!second) {
        return second;
    }
    return meet(*first, *second);
}

bool has_unix_socket_rule(const NetworkPolicy& side, RuleAccess access) {
    return std::ranges::any_of(side.unix_socket_rules(),
                               [&](const auto& rule) { return rule.access == access; });
}

bool has_named_pipe_rule(const NetworkPolicy& side) {
    return std::any_of(side.local_ipc_rules().begin(), side.local_ipc_rules().end(),
                       [](const auto& rule) { return rule.endpoint.is_windows_named_pipe(); });
}

// Unix sockets are closed on a side when its mode is Disabled, or Restricted with nothing
// allowed.
bool unix_sockets_closed(const NetworkPolicy& side) {
    // A Restricted side holding only deny rules therefore counts as closed, since nothing on it
    // could be reached.
    return side.unix_socket_mode == UnixSocketMode::Disabled ||
           (side.unix_socket_mode == UnixSocketMode::Restricted &&
            !has_unix_socket_rule(side, RuleAccess::Allow));
}

}  // namespace

// Starts from the default mode and changes it only when both sides are Enabled or both are
// External. The domain, address and Unix socket flags are worked out only for Enabled; in other
// modes they keep their defaults.
NetworkRequirements EffectiveNetworkPolicy::requirements() const {
    NetworkRequirements out;
    if (requested_.mode == NetworkMode::Enabled && ceiling_.mode == NetworkMode::Enabled) {
        out.mode = NetworkRequirements::kEnabled;
    } else if (requested_.mode == NetworkMode::External && ceiling_.mode == NetworkMode::External) {
        out.mode = NetworkRequirements::kExternal;
    }
    if (out.mode == NetworkRequirements::kEnabled) {
        const auto unrestricted_names = [](const NetworkPolicy& side) {
            // An Enabled domain mode with even one rule does not count as unrestricted, because
            // that rule still has to be enforced.
            return side.domain_mode == DomainMode::Enabled && side.domain_rules().empty();
        };
        out.domain_rules = !(unrestricted_names(requested_) && unrestricted_names(ceiling_));
        // One side without local network access is enough to require the restriction, as the
        // stricter side wins.
        out.local_address_restrictions =
            !requested_.local_network_access || !ceiling_.local_network_access;
        // Both kinds of check need the target resolved, so this flag follows from the two above
        // and must be set after them.
        out.resolved_targets = out.domain_rules || out.local_address_restrictions;
        // The closed case is tested before the Restricted one. With one side Disabled and the
        // other Restricted with an allow rule, no socket can pass both, so isolation is asked for
        // instead of rules.
        if (unix_sockets_closed(requested_) || unix_sockets_closed(ceiling_)) {
            out.local_ipc_isolation = 1;
        } else if (requested_.unix_socket_mode == UnixSocketMode::Restricted ||
                   ceiling_.unix_socket_mode == UnixSocketMode::Restricted) {
            out.local_ipc_rules = 1;
        } else {
            // Neither side is Disabled or Restricted here, so sockets are open by default and only
            // deny rules leave something to enforce.
            out.local_ipc_deny_rules = has_unix_socket_rule(requested_, RuleAccess::Deny) ||
                                       has_unix_socket_rule(ceiling_, RuleAccess::Deny);
        }
    }
    // Named pipes are reported whatever the mode, so a backend that cannot honour them refuses
    // the profile rather than silently ignoring its rules.
    out.windows_named_pipe_rules = has_named_pipe_rule(requested_) || has_named_pipe_rule(ceiling_);
    return out;
}

std::expected<NetworkDecision, CompositionError> EffectiveNetworkPolicy::decision_for_domain(
    std::string_view host) const {
    return both_sides(requested_, ceiling_,
                      [&](const NetworkPolicy& side) { return side.decision_for_domain(host); });
}

std::expected<NetworkDecision, CompositionError> EffectiveNetworkPolicy::decision_for_unix_socket(
    std::string_view path) const {
    return both_sides(requested_, ceiling_, [&](const NetworkPolicy& side) {
        return side.decision_for_unix_socket(path);
    });
}

// Cannot use both_sides(), which handles NetworkDecision values, while here the result is a
// ConnectionDecision object. Both sides judge the same target and address, and an error from the
// requested side ends the check before the ceiling is asked.
std::expected<ConnectionDecision, CompositionError> EffectiveNetworkPolicy::authorize_connection(
    const ResolvedNetworkTarget& target, const SocketAddress& address) const {
    const auto requested = as_network_error(requested_.authorize_connection(target, address));
    if (!requested) {
        return requested;
    }
    const auto ceiling = as_network_error(ceiling_.authorize_connection(target, address));
    if (!ceiling) {
        return ceiling;
    }
    using Kind = ConnectionDecision::Kind;
    if (requested->kind() == Kind::Allowed && ceiling->kind() == Kind::Allowed) {
        // Returns the requested side's object as it stands; the ceiling's decision serves only as
        // a condition.
        return *requested;
    }
    if (requested->kind() == Kind::External && ceiling->kind() == Kind::External) {
        return ConnectionDecision::external();
    }
    // Covers a denial on either side as well as Allowed paired with External.
    return ConnectionDecision::denied();
}

}  // namespace halvern_policy_compose::network
