/*
 * Follows connect() from an authority to an open socket: the policy judges the host, a name is
 * resolved, the answer's size and ports are checked, and the addresses are then authorized and
 * tried in turn until one connects or is denied. The first half uses a fake resolver and policy
 * that count their calls, which shows what was asked and what was skipped. The second half puts
 * real policies behind the gateway, some with the system resolver reading temporary files and
 * asking a local name server. Sockets belong to an io_context, so the context has to outlive them.
 */
#include "connect.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include "halvern_network_proxy/effective_policy.hpp"
#include "halvern_network_proxy_testing/loopback.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"
#include "support/dns_responder.hpp"
#include "support/fakes.hpp"
#include "support/run.hpp"

namespace {

using halvern_network_proxy::socket_v4;
using halvern_network_proxy::socket_v6;
using halvern_network_proxy::to_text;

using halvern_network_proxy::Authority;
using halvern_network_proxy::ConnectionDecision;
using halvern_network_proxy::GatewayError;
using halvern_network_proxy::NameDecision;
using halvern_network_proxy::NetworkGateway;
using halvern_network_proxy::SocketAddress;
using halvern_network_proxy::config::GatewayConfig;
using halvern_network_proxy::connect::attempt_share;
using halvern_sys::IoError;
using halvern_test::FakePolicy;
using halvern_test::FakeResolver;
using halvern_test::LoopbackSocket;
using halvern_text::Duration;
using Kind = GatewayError::Kind;

// The fakes are shared between the fixture and the gateway, so a test can set answers before
// connect() and read the counters after it.
class ConnectTest : public testing::Test {
  protected:
    // Short limits keep the time-out tests quick. The connect limit covers all addresses together:
    // with two to try, the first gets about 100 ms of the 200.
    ConnectTest() {
        config_.dns_timeout = Duration::from_millis(50);
        config_.connect_timeout = Duration::from_millis(200);
    }

    // Builds a new gateway on each call, so changes a test body makes to config_ take effect. The
    // fakes live on, and their counters add up over several calls in one test.
    std::expected<boost::asio::ip::tcp::socket, GatewayError> connect(const std::string& text) {
        auto gateway = NetworkGateway::with_resolver(resolver_, policy_, config_);
        // EXPECT is used because the ASSERT macros return without a value, which a function with a
        // result does not allow.
        EXPECT_TRUE(gateway.has_value());
        auto authority = Authority::parse(text, std::nullopt);
        EXPECT_TRUE(authority.has_value()) << text;
        // The returned socket still uses context_, which as a fixture member outlives the locals
        // of a test body.
        return halvern_test::run_to_end(
            context_, halvern_network_proxy::connect::connect(gateway->inner(), *authority));
    }

    // The fake's answer has three states: absent, which makes the lookup time out, an error, or a
    // list of addresses, possibly empty.
    void answer_with(std::vector<SocketAddress> addresses) { resolver_->answer = addresses; }

    boost::asio::io_context context_;
    std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
    std::shared_ptr<FakePolicy> policy_ = std::make_shared<FakePolicy>();
    GatewayConfig config_;
};

TEST_F(ConnectTest, LiteralIsDecidedThenConnectedWithoutResolving) {
    LoopbackSocket origin(LoopbackSocket::Behaviour::Accepts);
    auto stream = connect("127.0.0.1:" + std::to_string(origin.port()));
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    EXPECT_EQ(stream->remote_endpoint().port(), origin.port());
    // A literal passes both policy questions, one for the host and one for the address, although
    // there is nothing to resolve.
    EXPECT_EQ(policy_->name_calls, 1);
    EXPECT_EQ(policy_->address_calls, 1);
    EXPECT_EQ(resolver_->calls, 0);
}

TEST_F(ConnectTest, NameDecisionComesBeforeAnyResolution) {
    // With a usable answer in place, a lookup made too early would go unnoticed but for the call
    // count checked at the end.
    answer_with({socket_v4({127, 0, 0, 1}, 80)});
    const struct {
        NameDecision decision;
        const char* message;
    } cases[] = {
        {NameDecision::Deny, "effective network policy denied Denied.Example.:80"},
        {NameDecision::External,
         "effective network policy delegates Denied.Example.:80 to an external owner"},
    };
    for (const auto& entry : cases) {
        // The lambda holds a reference to the loop's entry, which is enough because it is replaced
        // in the next round and again after the loop.
        policy_->name = [&](std::string_view) { return entry.decision; };
        const auto result = connect("Denied.Example.:80");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), entry.message);
    }
    // A policy that fails to reach a decision also stops the connection, and its error comes
    // through under its own kind instead of as a denial.
    policy_->name = [](std::string_view) -> std::expected<NameDecision, GatewayError> {
        return std::unexpected(GatewayError::policy_evaluation("network policy evaluation failed"));
    };
    EXPECT_EQ(connect("x.test:80").error().kind(), Kind::PolicyEvaluation);
    // The resolver is the same object in all three connections, so this one count covers the two
    // decisions and the error.
    EXPECT_EQ(resolver_->calls, 0);
}

TEST_F(ConnectTest, TheResolverMayAskOnlyForNamesThePolicyAllows) {
    policy_->name = [](std::string_view host) -> std::expected<NameDecision, GatewayError> {
        if (host == "broken.test") {
            return std::unexpected(GatewayError::policy_evaluation("evaluation failed"));
        }
        return host == "denied.test"     ? NameDecision::Deny
               : host == "external.test" ? NameDecision::External
                                         : NameDecision::Allow;
    };
    // An empty list ends the connection without opening a socket; the call is made to have the
    // fake record the may_ask callback it is handed.
    answer_with({});
    EXPECT_EQ(connect("short:80").error().kind(), Kind::EmptyDnsResult);
    // Calling an empty callback would throw, so the test stops here if none was recorded.
    ASSERT_TRUE(resolver_->may_ask);
    EXPECT_TRUE(resolver_->may_ask("short.search.test"));
    // The callback answers yes or no, so a delegated name and a failed evaluation both come out as
    // no.
    for (const char* refused : {"denied.test", "external.test", "broken.test"}) {
        EXPECT_FALSE(resolver_->may_ask(refused)) << refused;
    }
}

TEST_F(ConnectTest, ResolutionFailures) {
    // Returns the error's message, or an empty string if the connection was made, which then fails
    // the comparison at the caller.
    const auto dns_error =
        [&](std::optional<halvern_network_proxy::resolver::ResolveResult> answer) {
            resolver_->answer = std::move(answer);
            const auto result = connect("A.Example.:443");
            EXPECT_FALSE(result.has_value());
            return result ? std::string() : result.error().message();
        };
    // No answer at all lets the 50 ms DNS limit run out.
    EXPECT_EQ(dns_error(std::nullopt), "DNS resolution timed out for A.Example.");
    EXPECT_EQ(dns_error(std::unexpected(IoError::other("Domain name not found"))),
              "DNS resolution failed for A.Example.: Domain name not found");
    EXPECT_EQ(dns_error(std::vector<SocketAddress>{}), "DNS returned no addresses for A.Example.");
    // One address with the wrong port spoils the whole answer: the first carries the requested
    // 443, yet nothing is tried, and the error names the second.
    EXPECT_EQ(dns_error(std::vector<SocketAddress>{socket_v4({192, 0, 2, 1}, 443),
                                                   socket_v4({192, 0, 2, 2}, 80)}),
              "DNS resolver returned 192.0.2.2:80 for A.Example., but port 443 was requested");
}

TEST_F(ConnectTest, AddressCountIncludesDuplicates) {
    LoopbackSocket origin(LoopbackSocket::Behaviour::Accepts);
    // 65 copies are one over the default limit of 64. Dropping duplicates before counting would
    // leave one address and let this through.
    std::vector<SocketAddress> addresses(65, origin.address());
    answer_with(addresses);
    const auto refused = connect("many.test:" + std::to_string(origin.port()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "DNS returned more than 64 addresses for many.test");

    // Now exactly 64 remain, and the limit itself is still accepted.
    addresses.pop_back();
    answer_with(addresses);
    EXPECT_TRUE(connect("many.test:" + std::to_string(origin.port())).has_value());
}

TEST_F(ConnectTest, ZeroAddressLimitRefusesLiteralsToo) {
    // A literal counts as one address, and 1 is more than 0. The message speaks of DNS because
    // literals and names go through the same count check.
    config_.max_resolved_addresses = 0;
    const auto result = connect("127.0.0.1:9");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "DNS returned more than 0 addresses for 127.0.0.1");
}

TEST_F(ConnectTest, RefusedEverywhereReportsTheLastError) {
    LoopbackSocket first(LoopbackSocket::Behaviour::Refuses, 1);
    LoopbackSocket second(LoopbackSocket::Behaviour::Refuses, 2);
    // Both addresses carry the first socket's port, since an answer with a port other than the
    // requested one would be refused before any attempt.
    answer_with({first.address(), socket_v4({127, 0, 0, 2}, first.port())});
    const auto result = connect("two.test:" + std::to_string(first.port()));
    ASSERT_FALSE(result.has_value());
    // 111 is the Linux number for a refused connection.
    EXPECT_EQ(result.error().message(),
              "failed to connect to any authorized address for two.test:" +
                  std::to_string(first.port()) + ": Connection refused (os error 111)");
}

TEST_F(ConnectTest, ATimedOutAttemptBeatsRefusals) {
    LoopbackSocket silent(LoopbackSocket::Behaviour::Silent, 3);
    LoopbackSocket refusing(LoopbackSocket::Behaviour::Refuses, 4);
    // The resolver answers with one port for all addresses: the silent one's.
    std::vector<SocketAddress> same_port = {silent.address(),
                                            socket_v4({127, 0, 0, 4}, silent.port())};
    // The silent address comes first, so the refusal is the last error seen; reporting the last
    // error would hide the time-out.
    answer_with(same_port);
    const auto result = connect("mixed.test:" + std::to_string(silent.port()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), Kind::ConnectTimedOut);
    // Two calls show that the time-out used up just its share and the walk went on to the second
    // address.
    EXPECT_EQ(policy_->address_calls, 2);
}

TEST_F(ConnectTest, DenialEndsTheAttemptsAtOnce) {
    LoopbackSocket refusing(LoopbackSocket::Behaviour::Refuses, 5);
    LoopbackSocket origin(LoopbackSocket::Behaviour::Accepts, 6);
    answer_with({refusing.address(), socket_v4({127, 0, 0, 6}, refusing.port())});
    // Counting from 0, this denies the second address. The first is authorized and refused by its
    // peer, and the denial then replaces that error as the result.
    policy_->address_decisions[1] = ConnectionDecision::Kind::Denied;
    const auto result = connect("later.test:" + std::to_string(refusing.port()));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "effective network policy denied later.test:" + std::to_string(refusing.port()));
}

TEST_F(ConnectTest, FirstSuccessEndsTheWalk) {
    LoopbackSocket origin(LoopbackSocket::Behaviour::Accepts, 7);
    answer_with({origin.address(), socket_v4({127, 0, 0, 8}, origin.port())});
    // A denial waits at the second address. Success after one address call shows that addresses
    // are authorized one at a time, right before each attempt, not all in advance.
    policy_->address_decisions[1] = ConnectionDecision::Kind::Denied;
    EXPECT_TRUE(connect("first.test:" + std::to_string(origin.port())).has_value());
    EXPECT_EQ(policy_->address_calls, 1);
}

// The share is the remaining time divided by the number of untried addresses, rounded down: 10 ns
// among 3 gives 3 ns. In the last line a plain division would leave less than a nanosecond; one
// second is what a divisor held at 4294967295 gives.
TEST(AttemptShare, SplitsTheRemainingTimeAmongUntriedAddresses) {
    EXPECT_EQ(attempt_share(Duration::from_secs(10), 2), Duration::from_secs(5));
    EXPECT_EQ(attempt_share(Duration::from_secs(10), 4), Duration::from_millis(2500));
    EXPECT_EQ(attempt_share(Duration::from_nanos(10), 3), Duration::from_nanos(3));
    EXPECT_EQ(attempt_share(Duration::max(), 1), Duration::max());
    EXPECT_EQ(attempt_share(Duration::from_secs(4'294'967'295U), SIZE_MAX), Duration::from_secs(1));
}

}  // namespace

namespace {

using halvern_policy::network::DomainMode;
using halvern_policy::network::NetworkMode;
using halvern_policy::network::NetworkPolicy;
using halvern_policy::network::RuleAccess;
using halvern_policy_compose::network::EffectiveNetworkPolicy;
using halvern_sys::testing::TemporaryDirectory;
using halvern_test::DnsResponder;

// A NetworkPolicy starts out with the network disabled, and a gateway refuses to be built on that,
// so the mode has to be set first.
NetworkPolicy enabled(DomainMode domain_mode, bool local_network_access) {
    NetworkPolicy policy;
    policy.mode = NetworkMode::Enabled;
    policy.domain_mode = domain_mode;
    policy.local_network_access = local_network_access;
    return policy;
}

// Whether the connection was made; the socket is closed here, before its io_context goes.
std::expected<void, GatewayError> connect_with(NetworkPolicy policy, const std::string& text) {
    // Passing the same policy twice makes the combined policy no stricter than the one under test.
    auto authorizer = std::make_shared<halvern_network_proxy::EffectiveNetworkAuthorizer>(
        EffectiveNetworkPolicy(policy, policy));
    // The fake resolver has no part in the result, because callers pass address literals.
    auto gateway = NetworkGateway::with_resolver(std::make_shared<FakeResolver>(), authorizer, {});
    boost::asio::io_context context;
    auto connected = halvern_test::run_to_end(
        context, halvern_network_proxy::connect::connect(gateway->inner(),
                                                         *Authority::parse(text, std::nullopt)));
    // The error is moved out and the socket is not, so a caller learns whether the connection
    // worked but cannot keep it open.
    if (!connected) {
        return std::unexpected(std::move(connected.error()));
    }
    return {};
}

TEST(EffectivePolicyConnect, LoopbackNeedsLocalNetworkAccess) {
    LoopbackSocket origin(LoopbackSocket::Behaviour::Accepts);
    const std::string target = "127.0.0.1:" + std::to_string(origin.port());
    // The origin accepts in all three calls, so the policy alone makes the difference: local
    // access off denies loopback, and restricted mode denies it for want of a matching rule even
    // with local access on.
    EXPECT_TRUE(connect_with(enabled(DomainMode::Enabled, true), target).has_value());
    EXPECT_EQ(connect_with(enabled(DomainMode::Enabled, false), target).error().message(),
              "effective network policy denied " + target);
    EXPECT_EQ(connect_with(enabled(DomainMode::Restricted, true), target).error().kind(),
              GatewayError::Kind::PolicyDenied);

    // A disabled policy is turned away while the gateway is being built, before there is anything
    // to connect with.
    NetworkPolicy disabled;
    auto refused = NetworkGateway::with_resolver(
        std::make_shared<FakeResolver>(),
        std::make_shared<halvern_network_proxy::EffectiveNetworkAuthorizer>(
            EffectiveNetworkPolicy(disabled, disabled)),
        {});
    EXPECT_EQ(refused.error().message(), "network gateway cannot enforce disabled network mode");
}

// Takes the policy by value, so the caller's own stays as it was and can serve as the base for
// several variants. value() throws on a pattern the policy rejects, so a mistyped rule fails the
// test instead of being dropped.
NetworkPolicy with_domains(NetworkPolicy policy,
                           std::initializer_list<std::pair<const char*, RuleAccess>> rules) {
    for (const auto& [pattern, access] : rules) {
        policy = std::move(policy).with_domain(pattern, access).value();
    }
    return policy;
}

// A connection under the policy with the system resolver of `source`: empty when it is made,
// else the error's message.
std::string connect_by_system_resolver(
    const NetworkPolicy& policy,
    const halvern_network_proxy::resolver::DnsConfigurationSource& source,
    const std::string& authority) {
    // A new gateway per call reads the source's files afresh and carries no earlier answers over
    // from one case to the next.
    auto gateway = NetworkGateway::with_system_resolver(
        std::make_shared<halvern_network_proxy::EffectiveNetworkAuthorizer>(
            EffectiveNetworkPolicy(policy, policy)),
        GatewayConfig{}, source);
    if (!gateway) {
        // The prefix keeps a failure to build the gateway from passing for an expected connection
        // error.
        return "gateway: " + gateway.error().message();
    }
    boost::asio::io_context context;
    auto connected = halvern_test::run_to_end(
        context, halvern_network_proxy::connect::connect(
                     gateway->inner(), *Authority::parse(authority, std::nullopt)));
    return connected ? std::string() : connected.error().message();
}

// The name resolved is the name judged: with "search corp.test other.test", each name the
// search list makes is judged by the policy before it is asked for, and a denied one never
// reaches the name server; names the policy allows resolve as the system resolver makes them.
TEST(EffectivePolicyConnect, TheSearchListAsksOnlyForNamesThePolicyAllows) {
    LoopbackSocket origin(LoopbackSocket::Behaviour::Accepts, 5);
    // Two names that must not be asked for have answers here, so a question that slipped through
    // would change the outcome as well as the record of names asked.
    DnsResponder responder({{"secret.corp.test", {{{127, 0, 0, 9}}, {}}},
                            {"x.ok.test.corp.test", {{{127, 0, 0, 9}}, {}}},
                            {"svc.other.test", {{{127, 0, 0, 5}}, {}}},
                            {"allowed.test", {{{127, 0, 0, 5}}, {}}}});
    TemporaryDirectory directory;
    halvern_network_proxy::resolver::DnsConfigurationSource source;
    // The search order matters to the cases: corp.test is tried before other.test.
    source.resolv_conf_path =
        directory.write("resolv.conf", "nameserver 127.0.0.1\nsearch corp.test other.test\n");
    // A name found in this file is resolved without the name server, so its case expects no
    // questions.
    source.hosts_path = directory.write("hosts", "127.0.0.5 hosts.ok.test\n");
    // resolv.conf gives an address but no port, so the responder's port is passed separately.
    source.nameserver_port = responder.port();
    // Loopback answers stand in for the outside here, so local addresses are let through.
    const NetworkPolicy deny_list =
        with_domains(enabled(DomainMode::Enabled, true),
                     {{"corp.test", RuleAccess::Deny}, {"*.corp.test", RuleAccess::Deny}});
    // In restricted mode a name needs an allow rule. deny.ok.test matches the wildcard allow as
    // well as its own deny, and the deny wins.
    const NetworkPolicy allow_list =
        with_domains(enabled(DomainMode::Restricted, true), {{"allowed.test", RuleAccess::Allow},
                                                             {"*.ok.test", RuleAccess::Allow},
                                                             {"deny.ok.test", RuleAccess::Deny}});
    const std::string port = ":" + std::to_string(origin.port());
    const struct {
        const char* label;
        // A reference is enough because both policies are locals that outlive the table.
        const NetworkPolicy& policy;
        std::string authority;
        // Empty when the connection is made.
        std::string error;
        // Names as the server saw them, in order. For "secret", secret.corp.test is denied and
        // skipped, secret.other.test has no answer, and the bare name is asked last. For
        // "x.ok.test" the name itself is asked first, and its search forms match no allow rule.
        std::vector<std::string> asked;
    } cases[] = {
        {"deny list, a denied name",
         deny_list,
         "secret.corp.test" + port,
         "effective network policy denied secret.corp.test" + port,
         {}},
        {"deny list, a short name the search list would make denied",
         deny_list,
         "secret" + port,
         "DNS resolution failed for secret: Domain name not found",
         {"secret.other.test", "secret"}},
        {"deny list, a short name made allowed", deny_list, "svc" + port, "", {"svc.other.test"}},
        {"allow list, a name whose search form is not allowed",
         allow_list,
         "x.ok.test" + port,
         "DNS resolution failed for x.ok.test: Domain name not found",
         {"x.ok.test"}},
        {"allow list, an allowed name", allow_list, "allowed.test" + port, "", {"allowed.test"}},
        {"allow list, a denied name",
         allow_list,
         "deny.ok.test" + port,
         "effective network policy denied deny.ok.test" + port,
         {}},
        {"allow list, a final dot and the hosts file", allow_list, "hosts.ok.test." + port, "", {}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        // The responder serves all cases, so the count taken before the connection marks where
        // this case's questions begin.
        const std::size_t before = responder.names_asked().size();
        EXPECT_EQ(connect_by_system_resolver(entry.policy, source, entry.authority), entry.error);
        // Repeated questions for one name count once. The check has to follow the connection
        // above, which is what asks them.
        EXPECT_EQ(responder.distinct_names_asked(before), entry.asked);
    }
}

// A zoned IPv6 literal is an address on every road: judged as one (a link-local address is not
// public), connected to with its zone as the scope id, and never asked of the name server.
TEST(EffectivePolicyConnect, AZonedLiteralIsAnAddressNeverAName) {
    halvern_sys::UniqueFd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays zero, so bind picks a free one and getsockname reads it back for the
    // authorities below.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    // Nothing here calls accept: the kernel completes connections into the backlog, and 4 is
    // enough for the two cases that connect.
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
    // The port is in network byte order and has to be turned before it is printed.
    const std::string port = ":" + std::to_string(ntohs(address.sin6_port));

    // This server knows no names; it is there to count questions.
    DnsResponder responder({});
    TemporaryDirectory directory;
    halvern_network_proxy::resolver::DnsConfigurationSource source;
    source.resolv_conf_path = directory.write("resolv.conf", "nameserver 127.0.0.1\n");
    source.hosts_path = directory.write("hosts", "");
    source.nameserver_port = responder.port();
    const struct {
        const char* label;
        // Held by value, since most rows build a policy of their own in place.
        NetworkPolicy policy;
        // Unknown zones still parse and are refused once connect() looks up the interface. With lo
        // at index 1, the rule "::1%lo" meets the host "::1%251" and matches, because both come
        // down to interface 1.
        std::string authority;
        std::string error;  // empty when the connection is made
    } cases[] = {
        {"link-local, as a URI writes the zone", enabled(DomainMode::Enabled, false),
         "[fe80::1%25lo]:80", "effective network policy denied fe80::1%25lo:80"},
        {"link-local, the zone after a bare percent sign", enabled(DomainMode::Enabled, false),
         "[fe80::1%lo]:80", "effective network policy denied fe80::1%lo:80"},
        {"loopback with a zone and local access", enabled(DomainMode::Enabled, true),
         "[::1%25lo]" + port, ""},
        {"a zone that names no interface", enabled(DomainMode::Enabled, true),
         "[::1%25no-such-if]" + port, "invalid network authority: [::1%25no-such-if]" + port},
        {"a zone of no interface's number", enabled(DomainMode::Enabled, true),
         "[::1%4000000000]" + port, "invalid network authority: [::1%4000000000]" + port},
        // A rule without a zone covers every interface, one with a zone its own interface, by
        // name or by number.
        {"a rule without a zone",
         with_domains(enabled(DomainMode::Enabled, true), {{"::1", RuleAccess::Deny}}),
         "[::1%25lo]" + port, "effective network policy denied ::1%25lo" + port},
        {"a rule with the zone by name",
         with_domains(enabled(DomainMode::Enabled, true), {{"::1%lo", RuleAccess::Deny}}),
         "[::1%25" + std::to_string(::if_nametoindex("lo")) + "]" + port,
         "effective network policy denied ::1%25" + std::to_string(::if_nametoindex("lo")) + port},
        {"a rule with another zone",
         with_domains(enabled(DomainMode::Enabled, true), {{"::1%no-such-if", RuleAccess::Deny}}),
         "[::1%25lo]" + port, ""},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        EXPECT_EQ(connect_by_system_resolver(entry.policy, source, entry.authority), entry.error);
    }
    // Checked once after the loop, so it covers the refused and denied cases as well as the
    // connected ones.
    EXPECT_EQ(responder.queries(), 0);
}

// An IP literal is its address in every spelling, and a mapped address is the IPv4 address it
// reaches: a rule in one spelling holds for every other, on the one road all requests share.
TEST(EffectivePolicyConnect, EverySpellingOfADeniedAddressIsDenied) {
    LoopbackSocket origin(LoopbackSocket::Behaviour::Accepts);
    const std::string port = ":" + std::to_string(origin.port());
    // The base for both deny policies, and the proof that each spelling can connect when no rule
    // stands in the way.
    const NetworkPolicy open = enabled(DomainMode::Enabled, true);
    const NetworkPolicy denied = with_domains(open, {{"127.0.0.1", RuleAccess::Deny}});
    // The same address in hex: 7f00 is 127.0 and 1 is 0.1.
    const NetworkPolicy denied_mapped = with_domains(open, {{"::ffff:7f00:1", RuleAccess::Deny}});
    // Local access is off here, yet the connections succeed: a rule that allows the exact address
    // is enough to reach loopback.
    const NetworkPolicy exact =
        with_domains(enabled(DomainMode::Restricted, false), {{"127.0.0.1", RuleAccess::Allow}});
    // The authority's host, and the host as errors show it (as written, without brackets).
    const std::pair<std::string, std::string> spellings[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"[::ffff:127.0.0.1]", "::ffff:127.0.0.1"},
        {"[::FFFF:7F00:1]", "::FFFF:7F00:1"},
        {"[0:0:0:0:0:ffff:7f00:0001]", "0:0:0:0:0:ffff:7f00:0001"},
        {"[0::ffff:127.0.0.1]", "0::ffff:127.0.0.1"},
    };
    for (const auto& [host, written] : spellings) {
        SCOPED_TRACE(host);
        EXPECT_TRUE(connect_with(open, host + port).has_value());
        EXPECT_TRUE(connect_with(exact, host + port).has_value());
        // The rule matches the address, but the error repeats the host as the caller wrote it,
        // without brackets.
        EXPECT_EQ(connect_with(denied, host + port).error().message(),
                  "effective network policy denied " + written + port);
        EXPECT_EQ(connect_with(denied_mapped, host + port).error().kind(),
                  GatewayError::Kind::PolicyDenied);
    }
}

// Answers are kept per question: asking again, or after other questions, gives exactly what a
// fresh authorizer answers, errors included, and targets that differ only in an address are
// never confused with each other.
TEST(EffectivePolicyConnect, KeptAnswersAreTheFreshOnes) {
    using halvern_network_proxy::EffectiveNetworkAuthorizer;
    using halvern_network_proxy::SocketAddress;
    // With local access off, the outside address and the loopback one get different treatment, so
    // mixing up two targets would show.
    const NetworkPolicy policy = enabled(DomainMode::Enabled, false);
    // This one object answers all cases in both rounds, so its second round repeats questions it
    // has already met.
    const EffectiveNetworkAuthorizer kept(EffectiveNetworkPolicy(policy, policy));
    // Makes a new authorizer on each call, with no earlier answers to draw on.
    const auto fresh = [&policy] {
        return std::make_unique<EffectiveNetworkAuthorizer>(EffectiveNetworkPolicy(policy, policy));
    };
    const SocketAddress loopback = halvern_network_proxy::socket_v4({127, 0, 0, 1}, 80);
    const SocketAddress outside = halvern_network_proxy::socket_v4({93, 184, 216, 34}, 80);
    struct Case {
        std::string host;
        std::vector<SocketAddress> addresses;
        SocketAddress address;
    };
    // The host "example.com" comes back with different address lists, and with the same list but
    // another address to connect to. Answers kept by host alone would fail here. The fifth row
    // asks about an address that is not in its list.
    const std::vector<Case> cases = {
        {"127.0.0.1", {loopback}, loopback},
        {"93.184.216.34", {outside}, outside},
        {"example.com", {outside}, outside},
        {"example.com", {loopback}, loopback},
        {"example.com", {outside}, loopback},
        {"example.com", {outside, loopback}, outside},
        {"", {outside}, outside},
    };
    // Turns results of different types into text that can be compared: "ok" for a value, or the
    // error's message.
    const auto text = [](const auto& answer) {
        return answer ? std::string("ok") : answer.error().message();
    };
    // The first round compares questions as they come up, and the second repeats them after all
    // the others have been asked.
    for (int round = 0; round < 2; ++round) {
        for (const Case& each : cases) {
            SCOPED_TRACE(each.host + " round " + std::to_string(round));
            const auto name = kept.decision_for_domain(each.host);
            const auto fresh_name = fresh()->decision_for_domain(each.host);
            ASSERT_EQ(text(name), text(fresh_name));
            // Two values both read as "ok", so they are compared themselves as well.
            if (name) {
                EXPECT_EQ(*name, *fresh_name);
            }
            const auto target = kept.resolved_target(each.host, each.addresses);
            // Kept in a variable because the connection is authorized further down by the same
            // object that made the target.
            const auto authorizer = fresh();
            const auto fresh_target = authorizer->resolved_target(each.host, each.addresses);
            ASSERT_EQ(text(target), text(fresh_target));
            // Both sides failed with the same message, and without a target there is no connection
            // to authorize.
            if (!target) {
                continue;
            }
            EXPECT_EQ(target->host, fresh_target->host);
            EXPECT_EQ(target->addresses, fresh_target->addresses);
            const auto decision = kept.authorize_connection(*target, each.address);
            const auto fresh_decision =
                authorizer->authorize_connection(*fresh_target, each.address);
            ASSERT_EQ(text(decision), text(fresh_decision));
            if (decision) {
                EXPECT_EQ(decision->kind, fresh_decision->kind);
                EXPECT_EQ(decision->address, fresh_decision->address);
            }
        }
    }
}

}  // namespace
