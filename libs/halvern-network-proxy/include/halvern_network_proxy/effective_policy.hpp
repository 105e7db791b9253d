#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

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
    std::expected<NameDecision, GatewayError> evaluate_domain(std::string_view host) const;
    std::expected<AuthorizedTarget, GatewayError> evaluate_target(
        std::string_view host, const std::vector<SocketAddress>& addresses) const;
    std::expected<ConnectionDecision, GatewayError> evaluate_connection(
        const halvern_policy::network::ResolvedNetworkTarget& resolved,
        const SocketAddress& address) const;

    // The policy never changes, and each answer depends only on the question: a gateway asks
    // the same few for every request of a session, and evaluating them (normalising a name,
    // parsing literals, matching rules) cost more than the rest of the request's own work.
    // Bounded, since the names come from the sandbox: a full cache starts over.
    struct Answers {
        static constexpr std::size_t kMaxEntries = 512;
        std::mutex mutex;
        std::unordered_map<std::string, std::expected<NameDecision, GatewayError>> names;
        std::unordered_map<std::string, std::expected<AuthorizedTarget, GatewayError>> targets;
        std::unordered_map<std::string, std::expected<ConnectionDecision, GatewayError>>
            connections;
    };

    halvern_policy_compose::network::EffectiveNetworkPolicy policy_;
    mutable Answers answers_;
};

}  // namespace halvern_network_proxy
