#include "halvern_network_proxy/effective_policy.hpp"

#include "halvern_network_proxy/gateway.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_network_proxy {

namespace compose = halvern_policy_compose::network;
using halvern_policy::network::ResolvedNetworkTarget;

namespace {

// The composition layer's error, carried by its message.
constexpr auto as_policy_evaluation = [](const auto& error) {
    return GatewayError::policy_evaluation(error.message());
};

}  // namespace

EffectiveNetworkMode EffectiveNetworkAuthorizer::mode() const {
    switch (policy_.requirements().mode) {
        case compose::NetworkRequirements::kEnabled:
            return EffectiveNetworkMode::Enabled;
        case compose::NetworkRequirements::kExternal:
            return EffectiveNetworkMode::External;
        default:
            return EffectiveNetworkMode::Disabled;
    }
}

std::expected<NameDecision, GatewayError> EffectiveNetworkAuthorizer::decision_for_domain(
    std::string_view host) const {
    const auto decision = HALVERN_TRY(policy_.decision_for_domain(host), as_policy_evaluation);
    switch (decision) {
        case compose::NetworkDecision::Allow:
            return NameDecision::Allow;
        case compose::NetworkDecision::External:
            return NameDecision::External;
        default:
            return NameDecision::Deny;
    }
}

std::expected<AuthorizedTarget, GatewayError> EffectiveNetworkAuthorizer::resolved_target(
    std::string_view host, const std::vector<SocketAddress>& addresses) const {
    auto target = HALVERN_TRY(
        ResolvedNetworkTarget::create(host, addresses),
        [](const auto& error) { return GatewayError::invalid_resolved_target(error.message()); });
    AuthorizedTarget result{target.host(), target.addresses(), {}};
    result.policy_target = std::move(target);
    return result;
}

std::expected<ConnectionDecision, GatewayError> EffectiveNetworkAuthorizer::authorize_connection(
    const AuthorizedTarget& target, const SocketAddress& address) const {
    const auto* resolved = std::any_cast<ResolvedNetworkTarget>(&target.policy_target);
    if (resolved == nullptr) {
        return ConnectionDecision{ConnectionDecision::Kind::Denied, std::nullopt};
    }
    const auto decision =
        HALVERN_TRY(policy_.authorize_connection(*resolved, address), as_policy_evaluation);
    switch (decision.kind()) {
        case compose::ConnectionDecision::Kind::Allowed:
            return ConnectionDecision{ConnectionDecision::Kind::Allowed, decision.address()};
        case compose::ConnectionDecision::Kind::External:
            return ConnectionDecision{ConnectionDecision::Kind::External, std::nullopt};
        default:
            return ConnectionDecision{ConnectionDecision::Kind::Denied, std::nullopt};
    }
}

}  // namespace halvern_network_proxy

namespace halvern_network_proxy::gateway {

std::expected<NetworkGateway, GatewayError> NetworkGateway::with_system_resolver(
    halvern_policy_compose::network::EffectiveNetworkPolicy policy, const GatewayConfig& config,
    const resolver::DnsConfigurationSource& dns_source) {
    return with_system_resolver(
        std::make_shared<const EffectiveNetworkAuthorizer>(std::move(policy)), config, dns_source);
}

}  // namespace halvern_network_proxy::gateway
