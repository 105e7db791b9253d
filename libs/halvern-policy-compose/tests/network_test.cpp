/*
 * Checks what an effective network policy demands and decides when a requested policy and a
 * ceiling are held side by side. The helpers build each side, pair normalises both and joins them,
 * and the tests then query requirements, domain and socket decisions, or connections to resolved
 * addresses. Access is allowed only where both sides allow it, and an external answer needs both
 * sides to be external.
 */
#include <gtest/gtest.h>

#include "halvern_policy_compose/compose.hpp"
#include "halvern_policy_testing/policies.hpp"

namespace {

using namespace halvern_policy::testing;
using halvern_policy::local_ipc::LocalIpcEndpoint;
using halvern_policy::network::DomainMode;
using halvern_policy::network::NetworkDecision;
using halvern_policy::network::RuleAccess;
using halvern_policy::network::UnixSocketMode;
using halvern_policy_compose::EffectiveNetworkPolicy;
using halvern_policy_compose::NetworkRequirements;

// Sets the three switches explicitly on an Enabled policy, so the tests do not depend on the
// library's defaults for them.
NetworkPolicy enabled(DomainMode domains, UnixSocketMode sockets, bool local_network) {
    NetworkPolicy policy = network_of_mode(NetworkMode::Enabled);
    policy.domain_mode = domains;
    policy.unix_socket_mode = sockets;
    policy.local_network_access = local_network;
    return policy;
}

// Takes the policy by value because with_unix_socket is called on an rvalue; a caller's named
// policy, such as open, stays unchanged and can be used for the other side.
NetworkPolicy with_socket(NetworkPolicy policy, const char* path, RuleAccess access) {
    return std::move(policy).with_unix_socket(path, access).value();
}

// Rows where one side is external never compose, so the pair is built directly.
EffectiveNetworkPolicy pair(const NetworkPolicy& requested, const NetworkPolicy& ceiling) {
    return EffectiveNetworkPolicy(requested.normalized().value(), ceiling.normalized().value());
}

// The arguments follow the field order of NetworkRequirements and are positional, so swapping two
// of them still compiles. The first seven are 0 or 1 flags in this table, and the last is the
// mode: 1 when both sides are enabled, 2 when both are external, 0 otherwise.
NetworkRequirements bytes(std::uint8_t domain, std::uint8_t local, std::uint8_t resolved,
                          std::uint8_t isolation, std::uint8_t rules, std::uint8_t deny,
                          std::uint8_t pipes, std::uint8_t mode) {
    return NetworkRequirements{domain, local, resolved, isolation, rules, deny, pipes, mode};
}

TEST(EffectiveNetwork, Requirements) {
    const NetworkPolicy open = enabled(DomainMode::Enabled, UnixSocketMode::Enabled, true);
    // A named pipe rule is kept even when the network is disabled: the matching row expects the
    // pipes flag at 1 while the mode stays 0.
    const NetworkPolicy pipe =
        std::move(network_of_mode(NetworkMode::Disabled))
            .with_local_ipc(LocalIpcEndpoint::windows_named_pipe("\\\\.\\pipe\\tool").value(),
                            RuleAccess::Allow)
            .value();
    struct Case {
        const char* name;
        NetworkPolicy requested;
        NetworkPolicy ceiling;
        NetworkRequirements expected;
    };
    // Either side can raise a flag. Disabling domains on the requested side sets domain and
    // resolved, and withholding the local network on the ceiling sets local and resolved. For
    // sockets, Restricted with only deny rules can allow nothing, so it needs isolation just as
    // Disabled does; one allow rule needs rules instead, and an open mode with a deny rule needs
    // deny.
    const Case cases[] = {
        {"open on both sides", open, open, bytes(0, 0, 0, 0, 0, 0, 0, 1)},
        {"enabled against external", open, network_of_mode(NetworkMode::External),
         bytes(0, 0, 0, 0, 0, 0, 0, 0)},
        {"both external", network_of_mode(NetworkMode::External),
         network_of_mode(NetworkMode::External), bytes(0, 0, 0, 0, 0, 0, 0, 2)},
        {"named pipe with the network disabled", pipe, network_of_mode(NetworkMode::Disabled),
         bytes(0, 0, 0, 0, 0, 0, 1, 0)},
        {"domains disabled", enabled(DomainMode::Disabled, UnixSocketMode::Enabled, true), open,
         bytes(1, 0, 1, 0, 0, 0, 0, 1)},
        {"local network withheld", open,
         enabled(DomainMode::Enabled, UnixSocketMode::Enabled, false),
         bytes(0, 1, 1, 0, 0, 0, 0, 1)},
        {"sockets restricted with only deny rules",
         with_socket(enabled(DomainMode::Enabled, UnixSocketMode::Restricted, true), "/s",
                     RuleAccess::Deny),
         open, bytes(0, 0, 0, 1, 0, 0, 0, 1)},
        {"sockets restricted with an allow rule",
         with_socket(enabled(DomainMode::Enabled, UnixSocketMode::Restricted, true), "/s",
                     RuleAccess::Allow),
         open, bytes(0, 0, 0, 0, 1, 0, 0, 1)},
        {"sockets open with a deny rule", open, with_socket(open, "/s", RuleAccess::Deny),
         bytes(0, 0, 0, 0, 0, 1, 0, 1)},
        {"sockets disabled", open, enabled(DomainMode::Enabled, UnixSocketMode::Disabled, true),
         bytes(0, 0, 0, 1, 0, 0, 0, 1)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pair(c.requested, c.ceiling).requirements(), c.expected) << c.name;
    }
}

TEST(EffectiveNetwork, DecisionsNeedBothSides) {
    const NetworkPolicy open = enabled(DomainMode::Enabled, UnixSocketMode::Enabled, true);
    const NetworkPolicy denying = with_socket(open, "/s", RuleAccess::Deny);
    const EffectiveNetworkPolicy both = pair(open, denying);
    // Only the ceiling denies /s, which is enough, while /t matches no rule and falls back to the
    // open socket mode of both sides.
    EXPECT_EQ(both.decision_for_unix_socket("/s").value(), NetworkDecision::Deny);
    EXPECT_EQ(both.decision_for_unix_socket("/t").value(), NetworkDecision::Allow);
    EXPECT_EQ(both.decision_for_domain("example.com").value(), NetworkDecision::Allow);
    // A relative path is an error and not a Deny, so callers must handle a missing value
    // separately from a refusal.
    EXPECT_EQ(both.decision_for_unix_socket("rel").error().message(),
              "network policy evaluation failed: path must be absolute: rel");

    const NetworkPolicy external = network_of_mode(NetworkMode::External);
    EXPECT_EQ(pair(external, external).decision_for_domain("example.com").value(),
              NetworkDecision::External);
    // External against an enabled side gives Deny, since neither side's answer can stand in for
    // the other's.
    EXPECT_EQ(pair(external, open).decision_for_domain("example.com").value(),
              NetworkDecision::Deny);
    EXPECT_EQ(pair(network_of_mode(NetworkMode::Disabled), open).decision_for_domain("a.b").value(),
              NetworkDecision::Deny);
}

TEST(EffectiveNetwork, ConnectionsNeedBothSides) {
    using halvern_policy::network::ConnectionDecision;
    using halvern_policy::network::Ipv4Address;
    using halvern_policy::network::ResolvedNetworkTarget;
    using halvern_policy::network::SocketAddress;
    const NetworkPolicy open = enabled(DomainMode::Enabled, UnixSocketMode::Enabled, false);
    const NetworkPolicy restricted =
        std::move(enabled(DomainMode::Restricted, UnixSocketMode::Enabled, false))
            .with_domain("example.com", RuleAccess::Allow)
            .value();
    const SocketAddress address(Ipv4Address{{93, 184, 216, 34}}, 443);
    const SocketAddress addresses[] = {address};
    const auto allowed = ResolvedNetworkTarget::create("example.com", addresses).value();
    const auto other = ResolvedNetworkTarget::create("other.org", addresses).value();

    EXPECT_EQ(pair(open, restricted).authorize_connection(allowed, address).value(),
              ConnectionDecision::allowed(address));
    // The address is the same as in the allowed case, so the refusal comes from the host name:
    // other.org has no allow rule in the restricted domain list.
    EXPECT_EQ(pair(open, restricted).authorize_connection(other, address).value(),
              ConnectionDecision::denied());
    // Both sides allow the domain here. The denial comes from port 80, because only port 443 was
    // among the resolved addresses.
    EXPECT_EQ(pair(open, open)
                  .authorize_connection(allowed, SocketAddress(Ipv4Address{{93, 184, 216, 34}}, 80))
                  .value(),
              ConnectionDecision::denied());
    const NetworkPolicy external = network_of_mode(NetworkMode::External);
    EXPECT_EQ(pair(external, external).authorize_connection(allowed, address).value(),
              ConnectionDecision::external());
    // As with domains, one external side is not enough, even for an address that was resolved.
    EXPECT_EQ(pair(external, open).authorize_connection(allowed, address).value(),
              ConnectionDecision::denied());
}

}  // namespace
