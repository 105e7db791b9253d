#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvern_policy/domain.hpp"
#include "halvern_policy/error.hpp"
#include "halvern_policy/ip.hpp"
#include "halvern_policy/local_ipc.hpp"

namespace halvern_policy::network {
// The policy types live in `model`; the inline namespace lets callers name them either way.
inline namespace model {

enum class NetworkMode : std::uint8_t { Disabled = 0, Enabled = 1, External = 2 };
enum class DomainMode : std::uint8_t { Disabled = 0, Enabled = 1, Restricted = 2 };
enum class UnixSocketMode : std::uint8_t { Disabled = 0, Enabled = 1, Restricted = 2 };
// The access of a domain, Unix-socket or local-IPC rule.
enum class RuleAccess : std::uint8_t { Allow = 0, Deny = 1 };
enum class NetworkDecision : std::uint8_t { Allow = 0, Deny = 1, External = 2 };

// The answer for one socket address of a resolved target.
class ConnectionDecision {
  public:
    enum class Kind : std::uint8_t { Allowed, Denied, External };

    static ConnectionDecision allowed(SocketAddress address) {
        return ConnectionDecision(Kind::Allowed, address);
    }
    static ConnectionDecision denied() { return ConnectionDecision(Kind::Denied, std::nullopt); }
    static ConnectionDecision external() {
        return ConnectionDecision(Kind::External, std::nullopt);
    }

    Kind kind() const { return kind_; }
    // The address to connect to; only for `Allowed`.
    const SocketAddress& address() const { return *address_; }

    bool operator==(const ConnectionDecision&) const = default;

  private:
    ConnectionDecision(Kind kind, std::optional<SocketAddress> address)
        : kind_(kind), address_(address) {}

    Kind kind_;
    std::optional<SocketAddress> address_;
};

struct DomainRule {
    std::string pattern;  // canonical (normalize_domain_pattern)
    DomainMatcher matcher;
    RuleAccess access;
};

struct UnixSocketRule {
    std::string path;  // absolute, as given
    RuleAccess access;
};

struct LocalIpcRule {
    local_ipc::LocalIpcEndpoint endpoint;
    RuleAccess access;
};

// A host name and the socket addresses it resolved to, without duplicates, in first-seen order.
class ResolvedNetworkTarget {
  public:
    // Normalises the host; when it is an IP literal, every address must carry that IP.
    static std::expected<ResolvedNetworkTarget, error::PolicyError> create(
        std::string_view host, std::span<const SocketAddress> addresses);

    const std::string& host() const { return host_; }
    const std::vector<SocketAddress>& addresses() const { return addresses_; }

  private:
    ResolvedNetworkTarget(std::string host, std::vector<SocketAddress> addresses)
        : host_(std::move(host)), addresses_(std::move(addresses)) {}

    std::string host_;
    std::vector<SocketAddress> addresses_;
};

// What network access one sandboxed command has. The flag and the modes are set directly by the
// policy's owner; the rule lists grow only through the builders, which check every rule.
class NetworkPolicy {
  public:
    bool local_network_access = false;  // names may resolve to non-public addresses
    NetworkMode mode = NetworkMode::Disabled;
    DomainMode domain_mode = DomainMode::Disabled;
    UnixSocketMode unix_socket_mode = UnixSocketMode::Disabled;

    const std::vector<DomainRule>& domain_rules() const { return domain_rules_; }
    const std::vector<UnixSocketRule>& unix_socket_rules() const { return unix_socket_rules_; }
    const std::vector<LocalIpcRule>& local_ipc_rules() const { return local_ipc_rules_; }

    std::expected<NetworkPolicy, error::PolicyError> with_domain(std::string_view pattern,
                                                                 RuleAccess access) &&;
    std::expected<NetworkPolicy, error::PolicyError> with_unix_socket(std::string_view path,
                                                                      RuleAccess access) &&;
    // A Unix-socket endpoint also enables the network and Unix sockets (restricted) and adds a
    // Unix-socket rule with the same access.
    std::expected<NetworkPolicy, error::PolicyError> with_local_ipc(
        local_ipc::LocalIpcEndpoint endpoint, RuleAccess access) &&;

    // An external policy must carry no local setting.
    std::expected<void, error::PolicyError> validate() const;
    // Rules with equal keys merged into the first one; a deny among them makes it a deny.
    std::expected<NetworkPolicy, error::PolicyError> normalized() const;

    std::expected<NetworkDecision, error::PolicyError> decision_for_domain(
        std::string_view host) const;
    std::expected<NetworkDecision, error::PolicyError> decision_for_domain_with_resolved_ips(
        std::string_view host, std::span<const IpAddress> addresses) const;
    std::expected<ConnectionDecision, error::PolicyError> authorize_connection(
        const ResolvedNetworkTarget& target, const SocketAddress& address) const;
    std::expected<NetworkDecision, error::PolicyError> decision_for_unix_socket(
        std::string_view path) const;

    // Deny when a matching rule denies, else allow when one allows, else nothing.
    static std::optional<RuleAccess> access_for_normalized_domain(std::span<const DomainRule> rules,
                                                                  std::string_view host);
    // Whether an allow rule without wildcards names exactly this normalised host.
    static bool has_exact_allow(std::span<const DomainRule> rules, std::string_view host);

  private:
    std::vector<DomainRule> domain_rules_;
    std::vector<UnixSocketRule> unix_socket_rules_;
    std::vector<LocalIpcRule> local_ipc_rules_;
};

}  // namespace model
}  // namespace halvern_policy::network
