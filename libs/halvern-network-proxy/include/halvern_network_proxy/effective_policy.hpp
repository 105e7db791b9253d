#pragma once

#include <memory>

#include "halvern_network_proxy/network_authorizer.hpp"
#include "halvern_policy_compose/network.hpp"

namespace halvern_network_proxy {

// The launch sandbox's effective network policy, asked the gateway's questions. Evaluation
// errors become PolicyEvaluation, a target that does not fit its host InvalidResolvedTarget.
class EffectiveNetworkAuthorizer final : public NetworkAuthorizer {
  public:
    explicit EffectiveNetworkAuthorizer(
        halvern_policy_compose::network::EffectiveNetworkPolicy policy)
        : policy_(std::move(policy)) {}

    EffectiveNetworkMode mode() const override;
    std::expected<NameDecision, GatewayError> decision_for_domain(
        std::string_view host) const override;
    std::expected<AuthorizedTarget, GatewayError> resolved_target(
        std::string_view host, const std::vector<SocketAddress>& addresses) const override;
    std::expected<ConnectionDecision, GatewayError> authorize_connection(
        const AuthorizedTarget& target, const SocketAddress& address) const override;

    const halvern_policy_compose::network::EffectiveNetworkPolicy& policy() const {
        return policy_;
    }

  private:
    halvern_policy_compose::network::EffectiveNetworkPolicy policy_;
};

}  // namespace halvern_network_proxy
