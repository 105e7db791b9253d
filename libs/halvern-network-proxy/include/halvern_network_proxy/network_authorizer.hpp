#pragma once

#include <any>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvern_network_proxy/error.hpp"
#include "halvern_network_proxy/socket_address.hpp"

namespace halvern_network_proxy {

// The network mode of the effective policy, as far as the gateway looks at it.
enum class EffectiveNetworkMode { Disabled, Enabled, External };

enum class NameDecision { Allow, Deny, External };

struct ConnectionDecision {
    enum class Kind { Allowed, Denied, External };
    Kind kind = Kind::Denied;
    // The address to connect to, for Allowed.
    std::optional<SocketAddress> address;
};

// A name with the addresses it resolved to, duplicates removed, first occurrences kept in
// order; `policy_target` carries the policy's own form of it.
struct AuthorizedTarget {
    std::string host;
    std::vector<SocketAddress> addresses;
    std::any policy_target;
};

// The questions the gateway asks of the effective network policy: per name before any
// resolution, and per address right before each connection attempt. Errors come back as the
// gateway's own (PolicyEvaluation, InvalidResolvedTarget).
class NetworkAuthorizer {
  public:
    virtual ~NetworkAuthorizer() = default;

    virtual EffectiveNetworkMode mode() const = 0;
    virtual std::expected<NameDecision, GatewayError> decision_for_domain(
        std::string_view host) const = 0;
    virtual std::expected<AuthorizedTarget, GatewayError> resolved_target(
        std::string_view host, const std::vector<SocketAddress>& addresses) const = 0;
    virtual std::expected<ConnectionDecision, GatewayError> authorize_connection(
        const AuthorizedTarget& target, const SocketAddress& address) const = 0;
};

}  // namespace halvern_network_proxy
