/*
 * Pins how a network policy turns a host name, a list of resolved addresses, a socket address or a
 * Unix socket path into an Allow, Deny or External answer. Small helpers build policies and parse
 * address texts, and the larger tests walk a table whose rows pair an input with its expected
 * decision. The checks follow a request's path: a decision by name, that decision narrowed by the
 * resolved addresses, then a connection held to the addresses of a resolved target. The later
 * tests cover the builders, which consume a policy and hand back an extended one or an error, and
 * the validation and merging of rules.
 */
#include "halvern_policy/network.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "halvern_policy/domain.hpp"
#include "halvern_policy/host.hpp"

namespace {

using namespace halvern_policy::network;
using halvern_policy::PolicyError;
using halvern_policy::local_ipc::LocalIpcEndpoint;

// These are rule accesses only. The expected answers in the tables use the separate
// NetworkDecision enum, which has External as a third value.
constexpr auto Allow = RuleAccess::Allow;
constexpr auto Deny = RuleAccess::Deny;

using Rules = std::vector<std::pair<std::string, RuleAccess>>;

NetworkPolicy enabled(DomainMode domain_mode, const Rules& rules = {},
                      bool local_network_access = false) {
    NetworkPolicy policy;
    policy.mode = NetworkMode::Enabled;
    policy.domain_mode = domain_mode;
    policy.local_network_access = local_network_access;
    for (const auto& [pattern, access] : rules) {
        // The builder is called on the moved policy, so its result must be moved back into the
        // variable before the next rule is added or the policy is returned.
        auto extended = std::move(policy).with_domain(pattern, access);
        EXPECT_TRUE(extended) << pattern;
        policy = *std::move(extended);
    }
    return policy;
}

// Sets nothing but the mode. An external policy with a domain mode, a socket mode, local access or
// a domain rule fails validation, so the other settings have to keep their defaults.
NetworkPolicy external() {
    NetworkPolicy policy;
    policy.mode = NetworkMode::External;
    return policy;
}

// Dereferences the parse result unchecked, so the text must be a valid address literal.
IpAddress ip(std::string_view text) {
    return *parse_ip_address(text);
}

// Keeps the order and any duplicates of the list.
std::vector<IpAddress> ips(std::initializer_list<std::string_view> texts) {
    std::vector<IpAddress> out;
    for (const auto text : texts) {
        out.push_back(ip(text));
    }
    return out;
}

// Decides by name alone, with no addresses involved. Restricted denies a name that no Allow rule
// covers, Enabled allows a name that no Deny rule covers, and Disabled denies even a name with its
// own Allow rule.
TEST(NetworkDomainDecision, FollowsModesAndRules) {
    // A leading *. covers names at any depth below a.b but not a.b itself, while the **. in the
    // next set covers a.b too, so the same host a.b is denied here and allowed there. In both sets
    // ads.a.b matches an Allow and a Deny rule, and Deny wins.
    const Rules star_rules = {{"*.a.b", Allow}, {"ads.a.b", Deny}};
    const Rules apex_rules = {{"**.a.b", Allow}, {"ads.a.b", Deny}};
    // A Unicode rule and the A-label a client sends name one host, for deny and allow alike.
    const Rules unicode_deny = {{"*.test", Allow}, {"b\u00fccher.test", Deny}};
    // The reverse of the set above: the rule is in A-label form and the host arrives in Unicode,
    // so both sides need the same conversion before they are compared.
    const Rules a_label_deny = {{"*.test", Allow}, {"xn--bcher-kva.test", Deny}};
    // Also shows that the conversion does not strip accents: bucher.test is another name, and
    // under Restricted it stays denied.
    const Rules unicode_allow = {{"b\u00fccher.test", Allow}};
    struct Case {
        // Held by value because the rows build their policies as temporaries.
        NetworkPolicy policy;
        std::string host;
        NetworkDecision expected;
    };
    // Case and one trailing dot do not affect matching, so "Y.x.a.b." falls under *.a.b. A default
    // policy denies, while an external one answers External, which is neither an allow nor a deny.
    const Case cases[] = {
        {enabled(DomainMode::Restricted, star_rules), "x.a.b", NetworkDecision::Allow},
        {enabled(DomainMode::Restricted, star_rules), "Y.x.a.b.", NetworkDecision::Allow},
        {enabled(DomainMode::Restricted, star_rules), "ads.a.b", NetworkDecision::Deny},
        {enabled(DomainMode::Restricted, star_rules), "a.b", NetworkDecision::Deny},
        {enabled(DomainMode::Restricted, apex_rules), "a.b", NetworkDecision::Allow},
        {enabled(DomainMode::Restricted, apex_rules), "ads.a.b", NetworkDecision::Deny},
        {enabled(DomainMode::Enabled), "any.where", NetworkDecision::Allow},
        {enabled(DomainMode::Enabled, {{"*.ads", Deny}}), "x.ads", NetworkDecision::Deny},
        {enabled(DomainMode::Enabled, {{"*.ads", Deny}}), "x.b", NetworkDecision::Allow},
        {enabled(DomainMode::Disabled, {{"a.b", Allow}}), "a.b", NetworkDecision::Deny},
        {NetworkPolicy(), "a.b", NetworkDecision::Deny},
        {external(), "a.b", NetworkDecision::External},
        {enabled(DomainMode::Restricted, unicode_deny), "xn--bcher-kva.test",
         NetworkDecision::Deny},
        {enabled(DomainMode::Restricted, unicode_deny), "B\u00fccher.test", NetworkDecision::Deny},
        {enabled(DomainMode::Restricted, unicode_deny), "allowed.test", NetworkDecision::Allow},
        {enabled(DomainMode::Restricted, a_label_deny), "b\u00fccher.test", NetworkDecision::Deny},
        {enabled(DomainMode::Restricted, unicode_allow), "xn--bcher-kva.test",
         NetworkDecision::Allow},
        {enabled(DomainMode::Restricted, unicode_allow), "xn--bcher-kva.test.",
         NetworkDecision::Allow},
        {enabled(DomainMode::Restricted, unicode_allow), "bucher.test", NetworkDecision::Deny},
    };
    for (const auto& [policy, host, expected] : cases) {
        EXPECT_EQ(policy.decision_for_domain(host), expected) << host;
    }
    // A host that cannot be a domain name gives an error instead of Deny, even where the mode
    // would allow every valid name without a rule.
    EXPECT_EQ(enabled(DomainMode::Enabled).decision_for_domain("-a.b").error(),
              PolicyError::invalid_domain_pattern("-a.b"));
    // A pattern is not a host. The external policy reports this too, so the host is checked before
    // the mode decides.
    EXPECT_EQ(external().decision_for_domain("*.a.b").error(),
              PolicyError::invalid_domain_pattern("*.a.b"));
}

// The name decision runs first, and the addresses can then only turn an Allow into a Deny. Every
// address has to pass, so one private address among public ones is enough to deny the host.
TEST(NetworkResolvedDecision, LocalhostLiteralAndLocalNetworkMatrix) {
    struct Case {
        NetworkPolicy policy;
        std::string host;
        // Plays the part of a lookup result, so a row may pair a host with any addresses; {} is a
        // lookup that found none.
        std::vector<IpAddress> addresses;
        NetworkDecision expected;
    };
    const Case cases[] = {
        // A name under an Allow decision.
        {enabled(DomainMode::Enabled), "a.b", ips({"10.0.0.5", "1.2.3.4"}), NetworkDecision::Deny},
        {enabled(DomainMode::Enabled, {}, true), "a.b", ips({"10.0.0.5", "1.2.3.4"}),
         NetworkDecision::Allow},
        {enabled(DomainMode::Enabled), "a.b", ips({"1.2.3.4"}), NetworkDecision::Allow},
        {enabled(DomainMode::Enabled), "a.b", ips({"127.0.0.1"}), NetworkDecision::Deny},
        {enabled(DomainMode::Enabled), "a.b", {}, NetworkDecision::Deny},
        {enabled(DomainMode::Enabled, {}, true), "a.b", {}, NetworkDecision::Deny},
        {enabled(DomainMode::Restricted, {{"a.b", Allow}}), "a.b", ips({"10.0.0.5"}),
         NetworkDecision::Deny},  // an exact rule does not open a private address
        // localhost.
        {enabled(DomainMode::Restricted, {{"localhost", Allow}}), "localhost",
         ips({"127.0.0.1", "::1"}), NetworkDecision::Allow},
        {enabled(DomainMode::Restricted, {{"localhost", Allow}}), "localhost",
         ips({"127.0.0.1", "10.0.0.1"}), NetworkDecision::Deny},
        {enabled(DomainMode::Restricted, {{"localhost", Allow}}),
         "localhost",
         {},
         NetworkDecision::Deny},
        {enabled(DomainMode::Restricted, {{"local*", Allow}}), "localhost", ips({"127.0.0.1"}),
         NetworkDecision::Deny},
        {enabled(DomainMode::Enabled), "localhost", ips({"127.0.0.1"}), NetworkDecision::Deny},
        {enabled(DomainMode::Enabled, {}, true), "localhost", ips({"127.0.0.1", "10.0.0.1"}),
         NetworkDecision::Allow},
        {enabled(DomainMode::Restricted, {{"localhost", Deny}}, true), "localhost",
         ips({"127.0.0.1"}), NetworkDecision::Deny},  // the name decision comes first
        // IP literals.
        {enabled(DomainMode::Restricted, {{"10.1.2.3", Allow}}), "10.1.2.3", ips({"10.1.2.3"}),
         NetworkDecision::Allow},
        {enabled(DomainMode::Restricted, {{"10.1.2.3", Allow}}),
         "10.1.2.3",
         {},
         NetworkDecision::Allow},
        {enabled(DomainMode::Restricted, {{"10.1.2.3", Allow}}), "10.1.2.3", ips({"10.1.2.4"}),
         NetworkDecision::Deny},
        {enabled(DomainMode::Enabled), "10.1.2.3", ips({"10.1.2.3"}), NetworkDecision::Deny},
        {enabled(DomainMode::Enabled, {}, true), "10.1.2.3", ips({"10.1.2.3"}),
         NetworkDecision::Allow},
        {enabled(DomainMode::Enabled), "1.2.3.4", ips({"1.2.3.4"}), NetworkDecision::Allow},
        // The mapped address reaches the literal's own address.
        {enabled(DomainMode::Enabled), "1.2.3.4", ips({"::ffff:1.2.3.4"}), NetworkDecision::Allow},
        {enabled(DomainMode::Enabled), "1.2.3.4", ips({"::1.2.3.4"}), NetworkDecision::Deny},
        {enabled(DomainMode::Restricted, {{"fe80::1%en0", Allow}}), "[FE80::1%25en0]:443",
         ips({"fe80::1"}), NetworkDecision::Allow},
        // Anything but Allow by name is the answer.
        {NetworkPolicy(), "1.2.3.4", ips({"1.2.3.4"}), NetworkDecision::Deny},
        {external(), "a.b", ips({"1.2.3.4"}), NetworkDecision::External},
    };
    for (const auto& [policy, host, addresses, expected] : cases) {
        // Several rows share a host, so the address count helps to tell which of them failed.
        EXPECT_EQ(policy.decision_for_domain_with_resolved_ips(host, addresses), expected)
            << host << " with " << addresses.size() << " addresses";
    }
}

// Every spelling of one address is that address, and a mapped address is the IPv4 address it
// reaches, for deny rules, allow rules, exact allows and the address classes alike.
TEST(NetworkResolvedDecision, LiteralRulesAndHostsAreComparedAsAddresses) {
    const auto loopback_denied =
        enabled(DomainMode::Enabled, {{"127.0.0.2", Deny}, {"::1", Deny}, {"10.9.*", Deny}}, true);
    // The rule is written as a mapped address in hex: 7f00 is 127.0 and 2 is 0.2, so it must also
    // deny the plain host 127.0.0.2.
    const auto mapped_rule = enabled(DomainMode::Enabled, {{"::ffff:7f00:2", Deny}}, true);
    const auto this_machine_denied =
        enabled(DomainMode::Enabled, {{"127.0.0.1", Deny}, {"::1", Deny}}, true);
    const auto public_denied = enabled(DomainMode::Enabled, {{"11.0.0.1", Deny}});
    // Restricted and without local access, so these loopback addresses are open only through their
    // exact Allow rules. The second rule is written as 0::1 on purpose, to check the stored text
    // at the end of the test.
    const auto exact = enabled(DomainMode::Restricted, {{"127.0.0.2", Allow}, {"0::1", Allow}});
    const auto zoneless = enabled(DomainMode::Enabled, {{"fe80::b", Deny}}, true);
    const auto zoned = enabled(DomainMode::Enabled, {{"fe80::b%lo", Deny}}, true);
    // Relies on the test host having no interface of this name. The rule is accepted all the same,
    // but it does not cover fe80::b on lo.
    const auto unknown_zone = enabled(DomainMode::Enabled, {{"fe80::b%no-such-if", Deny}}, true);
    const auto zoned_allow = enabled(DomainMode::Restricted, {{"fe80::b%lo", Allow}}, true);
    // Gives the index of lo as text, so that rows can write the zone by number as well as by name.
    // if_nametoindex returns 0 for an unknown interface, so the zone rows need a host whose
    // loopback interface is called lo.
    const std::string lo = std::to_string(::if_nametoindex("lo"));
    struct Case {
        // A reference, since many rows share one policy; the policies above must therefore outlive
        // the table.
        const NetworkPolicy& policy;
        std::string host;
        NetworkDecision expected;
    };
    const Case cases[] = {
        {loopback_denied, "127.0.0.2", NetworkDecision::Deny},
        {loopback_denied, "[::ffff:127.0.0.2]:80", NetworkDecision::Deny},
        {loopback_denied, "::ffff:7f00:2", NetworkDecision::Deny},
        {loopback_denied, "0:0:0:0:0:FFFF:7F00:0002", NetworkDecision::Deny},
        {loopback_denied, "127.0.0.3", NetworkDecision::Allow},
        {loopback_denied, "::ffff:127.0.0.3", NetworkDecision::Allow},
        {loopback_denied, "::1", NetworkDecision::Deny},
        {loopback_denied, "0:0::1", NetworkDecision::Deny},
        {loopback_denied, "0:0:0:0:0:0:0:1", NetworkDecision::Deny},
        {loopback_denied, "0000::0001", NetworkDecision::Deny},
        {loopback_denied, "::2", NetworkDecision::Allow},
        {loopback_denied, "::127.0.0.2", NetworkDecision::Allow},     // not mapped: another address
        {loopback_denied, "::ffff:10.9.0.1", NetworkDecision::Deny},  // a glob over the IPv4 text
        {mapped_rule, "127.0.0.2", NetworkDecision::Deny},
        // The unspecified address reaches this machine's loopback, as a connection to it does.
        {this_machine_denied, "0.0.0.0", NetworkDecision::Deny},
        {this_machine_denied, "0.0.0.0:80", NetworkDecision::Deny},
        {this_machine_denied, "::ffff:0.0.0.0", NetworkDecision::Deny},
        {this_machine_denied, "::", NetworkDecision::Deny},
        {this_machine_denied, "[::]:80", NetworkDecision::Deny},
        {this_machine_denied, "127.0.0.2", NetworkDecision::Allow},
        // Without local access: the deny rule and the address class both see the IPv4 address.
        {public_denied, "11.0.0.1", NetworkDecision::Deny},
        {public_denied, "::ffff:11.0.0.1", NetworkDecision::Deny},
        {public_denied, "::ffff:b00:1", NetworkDecision::Deny},
        {public_denied, "11.0.0.2", NetworkDecision::Allow},
        {public_denied, "::ffff:11.0.0.2", NetworkDecision::Allow},
        {public_denied, "::ffff:127.0.0.2", NetworkDecision::Deny},
        {public_denied, "::ffff:10.0.0.1", NetworkDecision::Deny},
        // An exact allow of a non-public literal names its address in every spelling.
        {exact, "::ffff:127.0.0.2", NetworkDecision::Allow},
        {exact, "::ffff:127.0.0.3", NetworkDecision::Deny},
        {exact, "0:0:0:0:0:0:0:1", NetworkDecision::Allow},
        // A rule without a zone covers every interface; one with a zone only its interface,
        // named or numbered.
        {zoneless, "fe80::b%lo", NetworkDecision::Deny},
        {zoneless, "fe80::b%" + lo, NetworkDecision::Deny},
        {zoneless, "fe80::c%lo", NetworkDecision::Allow},
        {zoned, "fe80::b%lo", NetworkDecision::Deny},
        {zoned, "FE80:0::B%25" + lo, NetworkDecision::Deny},
        {zoned, "fe80::b", NetworkDecision::Allow},
        {zoned, "fe80::b%no-such-if", NetworkDecision::Allow},
        {unknown_zone, "fe80::b%lo", NetworkDecision::Allow},
        {zoned_allow, "fe80::b%" + lo, NetworkDecision::Allow},
        {zoned_allow, "fe80::b", NetworkDecision::Deny},
    };
    for (const auto& [policy, host, expected] : cases) {
        const auto normalized = normalize_domain(host);
        ASSERT_TRUE(normalized) << host;
        const auto address = parse_ip_literal(*normalized);
        // ASSERT and not EXPECT, because the address is dereferenced right after.
        ASSERT_TRUE(address) << host;
        // The resolved list holds the literal's own address, so a Deny cannot come from a mismatch
        // between host and address, only from the rules or the address class.
        EXPECT_EQ(policy.decision_for_domain_with_resolved_ips(host, std::vector{*address}),
                  expected)
            << host;
        EXPECT_EQ(policy.decision_for_domain_with_resolved_ips(
                      host, std::vector{reached_address(*address)}),
                  expected)
            << host << " reached as its IPv4 address";
    }
    // A literal rule covers no name, even one that resolves to its address.
    EXPECT_EQ(loopback_denied.decision_for_domain_with_resolved_ips("a.b", ips({"127.0.0.2"})),
              NetworkDecision::Allow);
    EXPECT_EQ(exact.decision_for_domain_with_resolved_ips("a.b", ips({"127.0.0.2"})),
              NetworkDecision::Deny);
    // The lookup compares addresses, so the mapped spelling finds the rule for 127.0.0.2. The next
    // check makes sure that a name which merely starts with that text does not.
    EXPECT_TRUE(NetworkPolicy::has_exact_allow(exact.domain_rules(), "::ffff:127.0.0.2"));
    EXPECT_FALSE(NetworkPolicy::has_exact_allow(exact.domain_rules(), "127.0.0.2.example"));
    // The rule keeps the canonical text of its address, which is what a request shows.
    EXPECT_EQ(exact.domain_rules()[1].pattern, "::1");
}

// A target ties a host to the addresses it resolved to. Creation normalises the host, drops
// repeated addresses in first-seen order and, if the host is an IP literal, requires each address
// to be that literal.
TEST(ResolvedNetworkTarget, NormalisesDeduplicatesAndChecksLiterals) {
    const SocketAddress first(Ipv4Address{{1, 2, 3, 4}}, 443);
    // The last two arguments are flow information and scope id.
    const SocketAddress second(*parse_ipv6_address("2606:4700::1"), 443, 0, 3);
    // Four entries shrink to two, and "A.B." loses its case and trailing dot.
    const auto target = ResolvedNetworkTarget::create("A.B.", {{first, second, first, second}});
    ASSERT_TRUE(target);
    EXPECT_EQ(target->host(), "a.b");
    EXPECT_EQ(target->addresses(), (std::vector<SocketAddress>{first, second}));

    const SocketAddress other(Ipv4Address{{192, 0, 2, 2}}, 443);
    // The error shows the offending address with its port, although only the IP part is compared
    // with the literal.
    EXPECT_EQ(ResolvedNetworkTarget::create("192.0.2.1", {{other}}).error(),
              PolicyError::resolved_address_mismatch("192.0.2.1", "192.0.2.2:443"));
    // An IPv6 address does not match an IPv4 literal. The message is checked in full because IPv6
    // has to be bracketed for its port to be readable.
    const SocketAddress v6(*parse_ipv6_address("2001:db8::1"), 443);
    EXPECT_EQ(ResolvedNetworkTarget::create("192.0.2.1", {{v6}}).error().message(),
              "resolved address [2001:db8::1]:443 does not match IP literal 192.0.2.1");
    // The port in the host text plays no part: the host says 80, the address 443, and the target
    // is still created.
    EXPECT_TRUE(ResolvedNetworkTarget::create("[2001:db8::1]:80", {{v6}}));
    // A mapped address and its IPv4 address are one address.
    const SocketAddress mapped(*parse_ipv6_address("::ffff:192.0.2.1"), 443);
    const SocketAddress plain(Ipv4Address{{192, 0, 2, 1}}, 443);
    EXPECT_TRUE(ResolvedNetworkTarget::create("192.0.2.1", {{mapped}}));
    EXPECT_TRUE(ResolvedNetworkTarget::create("::ffff:c000:201", {{plain}}));
    // The host keeps its mapped form and is not reduced to IPv4; only its spelling becomes the
    // canonical dotted one.
    EXPECT_EQ(ResolvedNetworkTarget::create("::ffff:c000:201", {{mapped}})->host(),
              "::ffff:192.0.2.1");
    // The host is checked even when there are no addresses to compare with it.
    EXPECT_EQ(ResolvedNetworkTarget::create("a..b", {}).error(),
              PolicyError::invalid_domain_pattern("a..b"));
}

// A connection is allowed only if the requested socket address equals one of the target's in every
// field: address, port, flow information and scope id.
TEST(AuthorizeConnection, AllowsOnlyAnExactResolvedSocketAddress) {
    const Ipv6Address v6 = *parse_ipv6_address("2606:4700::1");
    const SocketAddress resolved_v4(Ipv4Address{{1, 2, 3, 4}}, 443);
    // Flow information 7 and scope id 2 are both non-zero, so that the rows can change each of
    // them separately.
    const SocketAddress resolved_v6(v6, 443, 7, 2);
    const auto target = *ResolvedNetworkTarget::create("a.b", {{resolved_v4, resolved_v6}});
    const NetworkPolicy policy = enabled(DomainMode::Enabled);

    struct Case {
        SocketAddress requested;
        bool allowed;
    };
    // The first two rows repeat the resolved addresses; each later row changes a single field of
    // one of them, so a failure points to the field that was not compared.
    const Case cases[] = {
        {resolved_v4, true},
        {resolved_v6, true},
        {SocketAddress(Ipv4Address{{1, 2, 3, 4}}, 80), false},
        {SocketAddress(Ipv4Address{{1, 2, 3, 5}}, 443), false},
        {SocketAddress(v6, 443, 0, 2), false},  // flow information differs
        {SocketAddress(v6, 443, 7, 0), false},  // scope id differs
        {SocketAddress(v6, 444, 7, 2), false},
    };
    for (const auto& [requested, allowed] : cases) {
        const auto decision = policy.authorize_connection(target, requested);
        ASSERT_TRUE(decision);
        // An allowed decision carries the address it was given for, so the comparison also checks
        // that it names the requested one.
        EXPECT_EQ(*decision,
                  allowed ? ConnectionDecision::allowed(requested) : ConnectionDecision::denied())
            << format_socket_address(requested);
    }
    // The requested address is one of the target's in both calls, so these answers come from the
    // policy: being resolved does not by itself permit a connection.
    EXPECT_EQ(external().authorize_connection(target, resolved_v4), ConnectionDecision::external());
    EXPECT_EQ(NetworkPolicy().authorize_connection(target, resolved_v4),
              ConnectionDecision::denied());
    // A name may resolve to nothing and still form a target. It then matches no request, and local
    // access does not change that.
    const auto empty = *ResolvedNetworkTarget::create("a.b", {});
    EXPECT_EQ(enabled(DomainMode::Enabled, {}, true).authorize_connection(empty, resolved_v4),
              ConnectionDecision::denied());
}

// The builders refuse by returning an error, so a rule gets into an external policy only if its
// mode is changed in between, which validation then catches.
TEST(NetworkBuilders, ExternalPoliciesRefuseEveryRule) {
    EXPECT_EQ(external().with_domain("a.b", Allow).error().message(),
              "network rules cannot be added to an external policy");
    EXPECT_EQ(external().with_unix_socket("/run/a.sock", Allow).error().message(),
              "network rules cannot be added to an external policy");
    EXPECT_EQ(
        external().with_local_ipc(*LocalIpcEndpoint::unix_socket("/run/a.sock"), Allow).error(),
        PolicyError::invalid_rule("local-IPC rules cannot be added to an external policy"));
    // The external test comes before the pattern is read.
    EXPECT_EQ(external().with_domain("a..b", Allow).error().kind(), PolicyError::Kind::InvalidRule);
}

TEST(NetworkBuilders, CheckPatternsAndSocketPaths) {
    // The error holds the trimmed text, without the surrounding blanks of the input.
    EXPECT_EQ(NetworkPolicy().with_domain(" a..b ", Allow).error(),
              PolicyError::invalid_domain_pattern("a..b"));
    EXPECT_EQ(NetworkPolicy().with_domain("[a.b", Allow).error(),
              PolicyError::invalid_domain_pattern("[a.b"));  // valid text, no glob
    // Adding a domain rule stores the lower-case pattern but does not switch the network on.
    const auto added = NetworkPolicy().with_domain("*.Example.COM", Deny);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->domain_rules().front().pattern, "*.example.com");
    EXPECT_EQ(added->mode, NetworkMode::Disabled);  // modes are the owner's

    EXPECT_EQ(NetworkPolicy().with_unix_socket("", Allow).error(), PolicyError::empty_path());
    // The length is explicit because a string built from the literal alone would end at the NUL
    // and test the valid path "/a".
    EXPECT_EQ(NetworkPolicy().with_unix_socket(std::string("/a\0", 3), Allow).error(),
              PolicyError::path_contains_nul(std::string("/a\0", 3)));
    EXPECT_EQ(NetworkPolicy().with_unix_socket("a.sock", Allow).error(),
              PolicyError::expected_absolute("a.sock"));
    EXPECT_EQ(NetworkPolicy().with_unix_socket("/a/../b", Allow).error(),
              PolicyError::parent_traversal("/a/../b"));
    // The path is stored as written. Repeated slashes are ignored later, when rules are matched or
    // merged.
    const auto socket = NetworkPolicy().with_unix_socket("/run//a.sock", Allow);
    ASSERT_TRUE(socket);
    EXPECT_EQ(socket->unix_socket_rules().front().path, "/run//a.sock");
}

// Unlike a domain or socket rule, a local-IPC socket also switches on what it needs: the network
// mode and, from its default, the Restricted socket mode. Domain access stays disabled, so no host
// is opened along the way.
TEST(NetworkBuilders, LocalIpcSocketEnablesRestrictedUnixSockets) {
    auto policy =
        NetworkPolicy().with_local_ipc(*LocalIpcEndpoint::unix_socket("/run/a.sock"), Allow);
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->mode, NetworkMode::Enabled);
    EXPECT_EQ(policy->unix_socket_mode, UnixSocketMode::Restricted);
    EXPECT_EQ(policy->domain_mode, DomainMode::Disabled);
    // Guards the front() calls below, which need a non-empty list.
    ASSERT_EQ(policy->unix_socket_rules().size(), 1u);
    EXPECT_EQ(policy->unix_socket_rules().front().path, "/run/a.sock");
    EXPECT_EQ(policy->unix_socket_rules().front().access, Allow);
    EXPECT_EQ(policy->decision_for_unix_socket("/run/a.sock"), NetworkDecision::Allow);

    // Works on a copy because the policy is used again below. /run//a.sock has the same components
    // as /run/a.sock, so it is refused as a duplicate even though the access differs; domain and
    // socket rules, by contrast, may repeat and are merged later.
    const auto duplicate =
        NetworkPolicy(*policy).with_local_ipc(*LocalIpcEndpoint::unix_socket("/run//a.sock"), Deny);
    EXPECT_EQ(duplicate.error().message(),
              R"(invalid local-IPC endpoint "unix:/run//a.sock": duplicate local-IPC endpoint)");

    // A pipe changes no mode and adds no socket rule.
    const auto pipe = *LocalIpcEndpoint::windows_named_pipe("\\\\.\\PIPE\\Tool");
    // Consumes the policy, so the checks that follow must read with_pipe.
    auto with_pipe = std::move(*policy).with_local_ipc(pipe, Deny);
    ASSERT_TRUE(with_pipe);
    EXPECT_EQ(with_pipe->unix_socket_rules().size(), 1u);
    // The earlier socket endpoint plus the pipe, while the socket rule list still holds one entry.
    EXPECT_EQ(with_pipe->local_ipc_rules().size(), 2u);
    // The pipe was given as PIPE\Tool and the error shows it in lower case.
    EXPECT_EQ(std::move(*with_pipe).with_local_ipc(pipe, Allow).error(),
              PolicyError::invalid_local_ipc_endpoint("pipe:\\\\.\\pipe\\tool",
                                                      "duplicate local-IPC endpoint"));

    // An enabled socket mode stays enabled; a deny endpoint adds a deny rule.
    NetworkPolicy open;
    // Both modes are set by hand, so that the builder has something it could wrongly narrow to
    // Restricted.
    open.mode = NetworkMode::Enabled;
    open.unix_socket_mode = UnixSocketMode::Enabled;
    const auto denied =
        std::move(open).with_local_ipc(*LocalIpcEndpoint::unix_socket("/run/x.sock"), Deny);
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->unix_socket_mode, UnixSocketMode::Enabled);
    EXPECT_EQ(denied->decision_for_unix_socket("/run/x.sock"), NetworkDecision::Deny);
    // No rule names y.sock, so this Allow shows that the mode really is still open to unlisted
    // sockets.
    EXPECT_EQ(denied->decision_for_unix_socket("/run/y.sock"), NetworkDecision::Allow);

    // An endpoint handed in unchecked is validated.
    EXPECT_EQ(NetworkPolicy()
                  .with_local_ipc(LocalIpcEndpoint(LocalIpcEndpoint::UnixSocket{"/a/../b"}), Allow)
                  .error()
                  .reason(),
              "parent traversal is not allowed");
}

TEST(NetworkUnixSocketDecision, ChecksPathsThenModesThenRules) {
    NetworkPolicy restricted;
    restricted.mode = NetworkMode::Enabled;
    restricted.unix_socket_mode = UnixSocketMode::Restricted;
    // Each step dereferences its result, which is fine for these valid absolute paths.
    restricted = *std::move(restricted).with_unix_socket("/run/a.sock", Allow);
    restricted = *std::move(restricted).with_unix_socket("/run/b.sock", Allow);
    // The same socket as the rule before it, once the "." is dropped. Both rules are kept in the
    // policy, and the decision for /run/b.sock lets the Deny win over the Allow.
    restricted = *std::move(restricted).with_unix_socket("/run/./b.sock", Deny);

    // Copies the rules along with the settings, so the Deny for /run/a.sock comes from the mode
    // alone.
    NetworkPolicy disabled_sockets = restricted;
    disabled_sockets.unix_socket_mode = UnixSocketMode::Disabled;

    struct Case {
        const NetworkPolicy& policy;
        std::string path;
        NetworkDecision expected;
    };
    const NetworkPolicy off;
    const NetworkPolicy ext = external();
    // c.sock has no rule and Restricted denies what is not listed, while /run//a.sock still finds
    // its rule by components.
    const Case cases[] = {
        {restricted, "/run//a.sock", NetworkDecision::Allow},
        {restricted, "/run/b.sock", NetworkDecision::Deny},
        {restricted, "/run/c.sock", NetworkDecision::Deny},
        {disabled_sockets, "/run/a.sock", NetworkDecision::Deny},
        {off, "/run/a.sock", NetworkDecision::Deny},
        {ext, "/run/a.sock", NetworkDecision::External},
    };
    for (const auto& [policy, path, expected] : cases) {
        EXPECT_EQ(policy.decision_for_unix_socket(path), expected) << path;
    }
    // An external policy would answer External to a valid path, so these errors show that the path
    // is checked before the mode.
    EXPECT_EQ(ext.decision_for_unix_socket("").error(), PolicyError::empty_path());
    EXPECT_EQ(ext.decision_for_unix_socket("a").error(), PolicyError::expected_absolute("a"));
    EXPECT_EQ(ext.decision_for_unix_socket("/a/..").error(),
              PolicyError::parent_traversal("/a/.."));
}

TEST(NetworkPolicyChecks, ExternalCarriesNoLocalSettingAndRulesMerge) {
    // Starts each time from a valid external policy and applies one change, so the error can be
    // blamed on that change. normalized() must give the same error as validate(), which means it
    // does not merge rules of an invalid policy.
    const auto rejected = [](auto change) {
        NetworkPolicy policy = external();
        change(policy);
        EXPECT_EQ(policy.validate().error().message(),
                  "external network policies cannot contain local settings");
        EXPECT_EQ(policy.normalized().error(), policy.validate().error());
    };
    rejected([](NetworkPolicy& p) { p.domain_mode = DomainMode::Enabled; });
    rejected([](NetworkPolicy& p) { p.unix_socket_mode = UnixSocketMode::Restricted; });
    rejected([](NetworkPolicy& p) { p.local_network_access = true; });
    // The builder refuses rules on an external policy, so the mode is switched to Enabled for the
    // insertion and then back.
    rejected([](NetworkPolicy& p) {
        p.mode = NetworkMode::Enabled;
        p = *std::move(p).with_domain("a.b", Allow);
        p.mode = NetworkMode::External;
    });
    EXPECT_TRUE(external().validate());

    // Eight rules name four patterns. a.b occurs as Allow, Deny and Allow, once spelled "A.B.";
    // the Unicode and A-label spellings are one host; ::1 and its long form are one address.
    NetworkPolicy policy = enabled(DomainMode::Restricted,
                                   {{"a.b", Allow},
                                    {"*.c", Allow},
                                    {"A.B.", Deny},
                                    {"a.b", Allow},
                                    {"b\u00fccher.test", Allow},
                                    {"XN--BCHER-KVA.test", Deny},
                                    {"::1", Allow},
                                    {"0:0:0:0:0:0:0:1", Deny}},
                                   true);
    policy = *std::move(policy).with_unix_socket("/run/a.sock", Allow);
    // Differs from the rule before it only in a double and a trailing slash, so the three socket
    // rules merge into two.
    policy = *std::move(policy).with_unix_socket("/run//a.sock/", Deny);
    policy = *std::move(policy).with_unix_socket("/run/b.sock", Allow);
    const auto normalized = policy.normalized();
    ASSERT_TRUE(normalized);
    // ASSERT, since the indexed reads below need all four entries.
    ASSERT_EQ(normalized->domain_rules().size(), 4u);
    // Merged rules stand where their pattern first appeared.
    EXPECT_EQ(normalized->domain_rules()[0].pattern, "a.b");
    // The later Allow for a.b does not undo the Deny before it.
    EXPECT_EQ(normalized->domain_rules()[0].access, Deny);  // deny is sticky
    EXPECT_EQ(normalized->domain_rules()[1].pattern, "*.c");
    EXPECT_EQ(normalized->domain_rules()[2].pattern, "xn--bcher-kva.test");
    EXPECT_EQ(normalized->domain_rules()[2].access, Deny);
    EXPECT_EQ(normalized->domain_rules()[3].pattern, "::1");  // two spellings, one rule
    EXPECT_EQ(normalized->domain_rules()[3].access, Deny);
    ASSERT_EQ(normalized->unix_socket_rules().size(), 2u);
    EXPECT_EQ(normalized->unix_socket_rules()[0].path, "/run/a.sock");  // first spelling kept
    EXPECT_EQ(normalized->unix_socket_rules()[0].access, Deny);
    // Merging touches the rules only; the modes and the local access flag come through unchanged.
    EXPECT_EQ(normalized->mode, NetworkMode::Enabled);
    EXPECT_EQ(normalized->domain_mode, DomainMode::Restricted);
    EXPECT_TRUE(normalized->local_network_access);
}

}  // namespace
