#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "halvern_policy/network.hpp"
#include "halvern_policy_compose/error.hpp"

namespace halvern_policy_compose::network {

using halvern_policy::network::ConnectionDecision;
using halvern_policy::network::NetworkDecision;
using halvern_policy::network::NetworkPolicy;
using halvern_policy::network::ResolvedNetworkTarget;
using halvern_policy::network::SocketAddress;

// What enforcing a network pair takes, one byte per field (0 or 1), the effective mode last.
struct NetworkRequirements {
    static constexpr std::uint8_t kDisabled = 0;
    static constexpr std::uint8_t kEnabled = 1;
    static constexpr std::uint8_t kExternal = 2;

    std::uint8_t domain_rules = 0;
    std::uint8_t local_address_restrictions = 0;
    std::uint8_t resolved_targets = 0;
    std::uint8_t local_ipc_isolation = 0;
    std::uint8_t local_ipc_rules = 0;
    std::uint8_t local_ipc_deny_rules = 0;
    std::uint8_t windows_named_pipe_rules = 0;
    std::uint8_t mode = kDisabled;

    bool operator==(const NetworkRequirements&) const = default;
};

// The two normalised network policies of a composed sandbox. Every decision asks the requested
// side first; its error is returned without asking the ceiling.
class EffectiveNetworkPolicy {
  public:
    EffectiveNetworkPolicy(NetworkPolicy requested, NetworkPolicy ceiling)
        : requested_(std::move(requested)), ceiling_(std::move(ceiling)) {}

    const NetworkPolicy& requested() const { return requested_; }
    const NetworkPolicy& ceiling() const { return ceiling_; }

    NetworkRequirements requirements() const;
    std::expected<NetworkDecision, CompositionError> decision_for_domain(
        std::string_view host) const;
    // Allowed (with the requested side's address) only when both sides allow.
    std::expected<ConnectionDecision, CompositionError> authorize_connection(
        const ResolvedNetworkTarget& target, const SocketAddress& address) const;
    std::expected<NetworkDecision, CompositionError> decision_for_unix_socket(
        std::string_view path) const;

  private:
    NetworkPolicy requested_;
    NetworkPolicy ceiling_;
};

}  // namespace halvern_policy_compose::network
