/*
 * Decides whether a host name, IP address or Unix socket may be reached, or whether that is left
 * to an external policy. Rules are collected through the with_ builders, which consume the policy
 * and hand it back on success. A host query normalizes the name, checks the modes and joins the
 * matching rules so that deny wins. Only an allowed name goes on to have its resolved addresses
 * weighed. authorize_connection runs that whole path for a ResolvedNetworkTarget and then looks
 * for the requested address among the resolved ones.
 */
#include "halvern_policy/network.hpp"

#include <algorithm>
#include <unordered_map>

#include "halvern_path/lexical.hpp"
#include "halvern_path/native_key.hpp"
#include "halvern_policy/address_class.hpp"
#include "halvern_policy/context.hpp"
#include "halvern_policy/host.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_policy::network {
inline namespace model {

namespace {

PolicyError external_with_local_settings() {
    return PolicyError::invalid_rule("external network policies cannot contain local settings");
}

// For IPv4 the whole 127 block counts, for IPv6 only ::1.
bool is_loopback(const IpAddress& address) {
    if (const auto* v4 = std::get_if<Ipv4Address>(&address)) {
        return v4->octets[0] == 127;
    }
    return address == IpAddress(*parse_ipv6_address("::1"));
}

// With loopback_is_public set, loopback addresses are passed over, but a single other non-public
// address still gives true. An empty list gives false, so the caller has to deal with that case
// itself.
bool any_non_public(std::span<const IpAddress> addresses, bool loopback_is_public) {
    return std::ranges::any_of(addresses, [&](const IpAddress& address) {
        return is_non_public_ip(address) && !(loopback_is_public && is_loopback(address));
    });
}

// Allow-or-deny over a rule walk: once deny, always deny.
void join_access(std::optional<RuleAccess>& answer, RuleAccess access) {
    // An empty answer also differs from Deny, so the first matching rule sets it. After that an
    // allow can still turn into a deny, but not the other way round.
    if (answer != RuleAccess::Deny) {
        answer = access;
    }
}

// The answer of a sub-mode: Enabled allows unless a rule denies; Restricted allows only when a
// rule allows and none denies.
NetworkDecision decide_by_rules(bool restricted, std::optional<RuleAccess> access) {
    if (access == RuleAccess::Deny || (restricted && !access)) {
        return NetworkDecision::Deny;
    }
    return NetworkDecision::Allow;
}

// Merges rules with equal keys into the first one, which turns deny when any of them denies.
template <typename Rule, typename KeyOf>
std::vector<Rule> merge_rules(const std::vector<Rule>& rules, KeyOf key_of) {
    using Key = decltype(key_of(rules.front()));
    std::vector<Rule> merged;
    std::unordered_map<Key, std::size_t> position;
    for (const Rule& rule : rules) {
        // try_emplace stores the index this rule would take in merged, and on a repeated key it
        // leaves the stored index alone. Allow a, deny b, deny a therefore becomes deny a, deny b,
        // in the order first seen.
        const auto [it, inserted] = position.try_emplace(key_of(rule), merged.size());
        if (inserted) {
            merged.push_back(rule);
        } else if (rule.access == RuleAccess::Deny) {
            merged[it->second].access = RuleAccess::Deny;
        }
    }
    return merged;
}

}  // namespace

std::expected<ResolvedNetworkTarget, PolicyError> ResolvedNetworkTarget::create(
    std::string_view host, std::span<const SocketAddress> addresses) {
    std::string normalized = HALVERN_TRY(normalize_domain(host));
    const std::optional<IpAddress> literal = parse_ip_literal(normalized);
    std::vector<SocketAddress> unique;
    for (const SocketAddress& address : addresses) {
        if (literal && reached_address(address.ip()) != reached_address(*literal)) {
            return std::unexpected(
                PolicyError::resolved_address_mismatch(normalized, format_socket_address(address)));
        }
        // Duplicates are dropped and the given order is kept. An empty list is accepted here, but
        // authorize_connection can never allow a target without addresses.
        if (std::ranges::find(unique, address) == unique.end()) {
            unique.push_back(address);
        }
    }
    return ResolvedNetworkTarget(std::move(normalized), std::move(unique));
}

std::expected<NetworkPolicy, PolicyError> NetworkPolicy::with_domain(std::string_view pattern,
                                                                     RuleAccess access) && {
    if (mode == NetworkMode::External) {
        return std::unexpected(
            PolicyError::invalid_rule("network rules cannot be added to an external policy"));
    }
    std::string normalized = HALVERN_TRY(normalize_domain_pattern(pattern));
    // The matcher is compiled from the normalized text before the rule is added, so a bad pattern
    // is reported here and queries need not compile anything.
    DomainMatcher matcher = HALVERN_TRY(compile_domain_matcher(normalized));
    domain_rules_.push_back(DomainRule{std::move(normalized), std::move(matcher), access});
    return std::move(*this);
}

std::expected<NetworkPolicy, PolicyError> NetworkPolicy::with_unix_socket(std::string_view path,
                                                                          RuleAccess access) && {
    if (mode == NetworkMode::External) {
        return std::unexpected(
            PolicyError::invalid_rule("network rules cannot be added to an external policy"));
    }
    unix_socket_rules_.push_back(
        UnixSocketRule{HALVERN_TRY(validated_absolute(std::string(path))), access});
    return std::move(*this);
}

std::expected<NetworkPolicy, PolicyError> NetworkPolicy::with_local_ipc(
    local_ipc::LocalIpcEndpoint endpoint, RuleAccess access) && {
    if (mode == NetworkMode::External) {
        return std::unexpected(
            PolicyError::invalid_rule("local-IPC rules cannot be added to an external policy"));
    }
    // A repeated endpoint is an error even when the access differs, unlike repeated domain
    // patterns, which are accepted here and merged by normalized().
    if (std::ranges::any_of(local_ipc_rules_,
                            [&](const LocalIpcRule& rule) { return rule.endpoint == endpoint; })) {
        std::string shown = endpoint.is_unix_socket() ? "unix:" + endpoint.socket_path()
                                                      : "pipe:" + endpoint.pipe_text();
        return std::unexpected(PolicyError::invalid_local_ipc_endpoint(
            std::move(shown), "duplicate local-IPC endpoint"));
    }
    HALVERN_TRY(endpoint.validate());
    // decision_for_unix_socket reads only unix_socket_rules_, so a socket endpoint is entered
    // there too. With either mode left Disabled that method would deny before it looked at the
    // rule. Restricted is chosen so that sockets without an allow rule stay denied, and a mode
    // that is already set is kept.
    if (endpoint.is_unix_socket()) {
        if (mode == NetworkMode::Disabled) {
            mode = NetworkMode::Enabled;
        }
        if (unix_socket_mode == UnixSocketMode::Disabled) {
            unix_socket_mode = UnixSocketMode::Restricted;
        }
        unix_socket_rules_.push_back(UnixSocketRule{endpoint.socket_path(), access});
    }
    // The endpoint is moved last because the socket rule above still copies its path.
    local_ipc_rules_.push_back(LocalIpcRule{std::move(endpoint), access});
    return std::move(*this);
}

std::expected<void, PolicyError> NetworkPolicy::validate() const {
    // The builders test mode only at the moment they are called, so the rules and the settings are
    // checked together again here.
    if (mode == NetworkMode::External &&
        (domain_mode != DomainMode::Disabled || unix_socket_mode != UnixSocketMode::Disabled ||
         local_network_access || !domain_rules_.empty() || !unix_socket_rules_.empty() ||
         !local_ipc_rules_.empty())) {
        return std::unexpected(external_with_local_settings());
    }
    return {};
}

std::expected<NetworkPolicy, PolicyError> NetworkPolicy::normalized() const {
    HALVERN_TRY(validate());
    NetworkPolicy result;
    result.local_network_access = local_network_access;
    result.mode = mode;
    result.domain_mode = domain_mode;
    result.unix_socket_mode = unix_socket_mode;
    // The key decides which rules count as the same: the normalized pattern text for domains, the
    // NativePathKey for sockets and endpoint equality for local IPC. An allow and a deny with one
    // key become a single deny.
    result.domain_rules_ =
        merge_rules(domain_rules_, [](const DomainRule& rule) { return rule.pattern; });
    result.unix_socket_rules_ = merge_rules(unix_socket_rules_, [](const UnixSocketRule& rule) {
        return halvern_path::NativePathKey(rule.path);
    });
    result.local_ipc_rules_ =
        merge_rules(local_ipc_rules_, [](const LocalIpcRule& rule) { return rule.endpoint; });
    return result;
}

std::optional<RuleAccess> NetworkPolicy::access_for_normalized_domain(
    std::span<const DomainRule> rules, std::string_view host) {
    // This stays empty when no rule matches, which differs from an allow: decide_by_rules then
    // denies in a restricted mode and allows otherwise.
    std::optional<RuleAccess> answer;
    for (const DomainRule& rule : rules) {
        // A rule whose zone could not be looked up denies rather than lets through.
        if (rule.matcher.test(host).value_or(rule.access == RuleAccess::Deny)) {
            join_access(answer, rule.access);
        }
    }
    return answer;
}

// Finds an allow rule that names this one host without wildcards. Such a rule can open a
// non-public literal or localhost, which an allow through a wildcard cannot do.
bool NetworkPolicy::has_exact_allow(std::span<const DomainRule> rules, std::string_view host) {
    const bool literal = parse_ip_literal(host).has_value();
    return std::ranges::any_of(rules, [&](const DomainRule& rule) {
        if (rule.access != RuleAccess::Allow ||
            rule.pattern.find_first_of("*?") != std::string::npos) {
            return false;
        }
        // A literal host is exactly its address, however either is spelled.
        if (literal) {
            return parse_ip_literal(rule.pattern) && rule.matcher.matches(host);
        }
        return rule.pattern == host;
    });
}

std::expected<NetworkDecision, PolicyError> NetworkPolicy::decision_for_domain(
    std::string_view host) const {
    // The host is normalized before the modes are looked at, so a malformed name gives an error
    // even where every host would be denied.
    const std::string normalized = HALVERN_TRY(normalize_domain(host));
    if (mode != NetworkMode::Enabled) {
        return mode == NetworkMode::External ? NetworkDecision::External : NetworkDecision::Deny;
    }
    if (domain_mode == DomainMode::Disabled) {
        return NetworkDecision::Deny;
    }
    return decide_by_rules(domain_mode == DomainMode::Restricted,
                           access_for_normalized_domain(domain_rules_, normalized));
}

std::expected<NetworkDecision, PolicyError> NetworkPolicy::decision_for_domain_with_resolved_ips(
    std::string_view host, std::span<const IpAddress> addresses) const {
    const std::string normalized = HALVERN_TRY(normalize_domain(host));
    const std::expected<NetworkDecision, PolicyError> by_name = decision_for_domain(normalized);
    // Anything but an allow is final here, so the addresses can narrow the decision by name but
    // never widen it.
    if (!by_name || *by_name != NetworkDecision::Allow) {
        return by_name;
    }
    const bool exact_allow = has_exact_allow(domain_rules_, normalized);
    const std::optional<IpAddress> literal = parse_ip_literal(normalized);
    if (!literal) {
        const bool localhost = normalized == "localhost";
        // A name without addresses leaves nothing to judge, so it is denied. A wildcard allow that
        // happens to match localhost is not enough; it takes an exact rule or local network
        // access. For other names an exact rule does not open non-public addresses.
        if (addresses.empty() || (localhost && !exact_allow && !local_network_access)) {
            return NetworkDecision::Deny;
        }
        if (local_network_access) {
            return NetworkDecision::Allow;
        }
        // An exact "localhost" rule lets that name reach loopback, and nothing else non-public.
        return any_non_public(addresses, localhost) ? NetworkDecision::Deny
                                                    : NetworkDecision::Allow;
    }
    // A literal must agree with every address passed in. An empty list passes this test, so a
    // literal can be decided without any lookup.
    const IpAddress reached = reached_address(*literal);
    if (std::ranges::any_of(addresses, [&](const IpAddress& address) {
            return reached_address(address) != reached;
        })) {
        return NetworkDecision::Deny;
    }
    if (exact_allow || local_network_access || !is_non_public_ip(*literal)) {
        return NetworkDecision::Allow;
    }
    return NetworkDecision::Deny;
}

std::expected<ConnectionDecision, PolicyError> NetworkPolicy::authorize_connection(
    const ResolvedNetworkTarget& target, const SocketAddress& address) const {
    // All resolved addresses are judged, not just the requested one. Without local network access,
    // a name that resolves to one public and one private address is denied for both.
    std::vector<IpAddress> ips;
    ips.reserve(target.addresses().size());
    for (const SocketAddress& resolved : target.addresses()) {
        ips.push_back(resolved.ip());
    }
    const NetworkDecision decision =
        HALVERN_TRY(decision_for_domain_with_resolved_ips(target.host(), ips));
    // An external policy answers before the address is compared with the resolved ones.
    if (decision == NetworkDecision::External) {
        return ConnectionDecision::external();
    }
    // Only an address the name actually resolved to, exactly as resolved, may be connected to.
    if (decision == NetworkDecision::Allow &&
        std::ranges::find(target.addresses(), address) != target.addresses().end()) {
        return ConnectionDecision::allowed(address);
    }
    return ConnectionDecision::denied();
}

std::expected<NetworkDecision, PolicyError> NetworkPolicy::decision_for_unix_socket(
    std::string_view path) const {
    HALVERN_TRY(validated_absolute(std::string(path)));
    if (mode != NetworkMode::Enabled) {
        return mode == NetworkMode::External ? NetworkDecision::External : NetworkDecision::Deny;
    }
    if (unix_socket_mode == UnixSocketMode::Disabled) {
        return NetworkDecision::Deny;
    }
    std::optional<RuleAccess> access;
    // The walk does not stop at the first match, because a later deny must still overturn an
    // earlier allow.
    for (const UnixSocketRule& rule : unix_socket_rules_) {
        if (halvern_path::paths_equal(rule.path, path)) {
            join_access(access, rule.access);
        }
    }
    return decide_by_rules(unix_socket_mode == UnixSocketMode::Restricted, access);
}

}  // namespace model
}  // namespace halvern_policy::network
