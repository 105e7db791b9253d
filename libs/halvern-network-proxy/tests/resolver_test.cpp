/*
 * Checks name lookup against a name server of the test's own, with resolv.conf and hosts files
 * written to a temporary directory, so the machine's DNS setup plays no part. Most tests build a
 * resolver from such files, run lookups on an io_context and compare the answers, and where it
 * matters the queries the server saw. The judge passed with a lookup decides which names may be
 * sent out at all. The last tests cover how the configuration is read, without a lookup.
 */
#include "halvern_network_proxy/resolver.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>

#include "halvern_sys_testing/temporary_directory.hpp"
#include "support/dns_responder.hpp"

namespace {

using halvern_network_proxy::socket_v4;
using halvern_network_proxy::socket_v6;
using halvern_network_proxy::to_text;

namespace asio = boost::asio;
using halvern_network_proxy::SocketAddress;
using namespace halvern_network_proxy::resolver;
using halvern_sys::testing::TemporaryDirectory;
using halvern_test::DnsResponder;

class SystemResolverTest : public testing::Test {
  protected:
    // The port leads the resolver to the responder in place of the usual 53. The text in extra
    // follows the nameserver line, so it must be whole lines.
    DnsConfigurationSource source(std::uint16_t port, const std::string& hosts,
                                  const std::string& extra = "") {
        DnsConfigurationSource result;
        result.resolv_conf_path = directory_.write("resolv.conf", "nameserver 127.0.0.1\n" + extra);
        result.hosts_path = directory_.write("hosts", hosts);
        result.nameserver_port = port;
        return result;
    }

    // Runs the lookup to its end on a fresh context.
    ResolveResult resolve(
        NetworkResolver& resolver, const std::string& host, std::uint16_t port,
        NameJudge may_ask = [](std::string_view) { return true; }) {
        asio::io_context context;
        std::optional<ResolveResult> result;
        // The returned handle has to stay alive until run() returns, since dropping it abandons
        // the lookup. run() comes back once no work is left, so by then the handler must have
        // stored its answer.
        auto operation = resolver.resolve(context, host, port, may_ask, [&](ResolveResult answer) {
            result.emplace(std::move(answer));
        });
        EXPECT_FALSE(result.has_value()) << "the handler must never run inside resolve";
        context.run();
        EXPECT_TRUE(result.has_value());
        return result.value_or(std::unexpected(halvern_sys::IoError::other("none")));
    }

    TemporaryDirectory directory_;
};

TEST_F(SystemResolverTest, AnswersAAndAaaaFromTheNameServer) {
    DnsResponder responder(
        {{"svc.test", {{{127, 0, 0, 5}}, {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}}}});
    auto resolver = SystemResolver::create(source(responder.port(), ""));
    ASSERT_TRUE(resolver.has_value()) << resolver.error();
    const auto result = resolve(**resolver, "svc.test", 8443);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    std::vector<std::string> texts;
    for (const auto& address : *result) {
        texts.push_back(to_text(address));
    }
    // The order of the two address families is not part of what is checked; sorted as text, '1'
    // comes before '['.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.5:8443", "[::1]:8443"}));
}

TEST_F(SystemResolverTest, UsesTheSearchDomains) {
    DnsResponder responder({{"svc.corp.test", {{{127, 0, 0, 6}}, {}}}});
    auto resolver =
        SystemResolver::create(source(responder.port(), "", "search other.test corp.test\n"));
    ASSERT_TRUE(resolver.has_value()) << resolver.error();
    // With no dot in the name the search list goes first: svc.other.test is unknown to the
    // responder, then svc.corp.test gives the address.
    const auto result = resolve(**resolver, "svc", 80);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_EQ(result->size(), 1U);
    EXPECT_EQ(to_text((*result)[0]), "127.0.0.6:80");
}

// A refused candidate is skipped, not sent, and the search goes on with the next one. The
// responder holds addresses for two corp.test names, so a query for one of them would turn an
// expected failure into an answer.
TEST_F(SystemResolverTest, TheSearchListAsksOnlyForNamesTheJudgeAllows) {
    DnsResponder responder({{"secret.corp.test", {{{127, 0, 0, 9}}, {}}},
                            {"x.ok.test.corp.test", {{{127, 0, 0, 9}}, {}}},
                            {"svc.other.test", {{{127, 0, 0, 5}}, {}}}});
    auto resolver =
        SystemResolver::create(source(responder.port(), "", "search corp.test other.test\n"));
    ASSERT_TRUE(resolver.has_value()) << resolver.error();
    const auto outside_corp = [](std::string_view name) {
        return name.find("corp.test") == std::string_view::npos;
    };
    // The names in asked stand in the order the server sees them. For svc, svc.corp.test is
    // refused and never sent, svc.other.test answers, and the search stops before the bare svc.
    const struct {
        const char* host;
        // Null when the lookup fails.
        const char* address;
        std::vector<std::string> asked;
    } cases[] = {
        // Without a dot: the search domains first, the name itself last.
        {"secret", nullptr, {"secret.other.test", "secret"}},
        {"svc", "127.0.0.5:80", {"svc.other.test"}},
        // With a dot: the name itself first, then the search domains.
        {"x.ok.test", nullptr, {"x.ok.test", "x.ok.test.other.test"}},
        // A final dot: the name alone.
        {"svc.", nullptr, {"svc"}},
    };
    // How many queries came before the current case, so that each case is compared with its own
    // names only.
    std::size_t before = 0;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.host);
        const auto result = resolve(**resolver, entry.host, 80, outside_corp);
        if (entry.address == nullptr) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message(), "Domain name not found");
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().message();
            EXPECT_EQ(to_text(result->at(0)), entry.address);
        }
        EXPECT_EQ(responder.distinct_names_asked(before), entry.asked);
        before = responder.names_asked().size();
    }

    // A judge that refuses the name and every name the search list makes of it leaves nothing
    // to ask.
    const auto refused = resolve(**resolver, "secret.corp.test", 80, outside_corp);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "Domain name not found");
    // The two names the search list makes, secret.corp.test.corp.test and
    // secret.corp.test.other.test, contain corp.test too, so no query leaves and the count stands
    // still.
    EXPECT_EQ(responder.names_asked().size(), before);

    // Names the judge allows resolve through the search list as the system resolver does.
    const auto allowed = resolve(**resolver, "secret", 80);
    ASSERT_TRUE(allowed.has_value()) << allowed.error().message();
    EXPECT_EQ(to_text(allowed->at(0)), "127.0.0.9:80");
}

TEST_F(SystemResolverTest, UnknownNameFails) {
    DnsResponder responder({});
    auto resolver = SystemResolver::create(source(responder.port(), ""));
    ASSERT_TRUE(resolver.has_value()) << resolver.error();
    const auto result = resolve(**resolver, "missing.test", 80);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "Domain name not found");
}

// The table matches names without regard to case: BOX.test finds box.test and alias finds Alias.
// Text after # is dropped, and the bad line does not keep the resolver from being created.
TEST_F(SystemResolverTest, HostsFileAndLiteralsAnswerWithoutAQuery) {
    DnsResponder responder({});
    auto resolver = SystemResolver::create(
        source(responder.port(),
               "# comment\n127.0.0.7 box.test Alias  # trailing\n::1 box.test\nbad line\n"));
    ASSERT_TRUE(resolver.has_value()) << resolver.error();

    const auto hosts = resolve(**resolver, "BOX.test", 81);
    ASSERT_TRUE(hosts.has_value());
    // Two lines for one name add up, in the order of the file.
    ASSERT_EQ(hosts->size(), 2U);
    EXPECT_EQ(to_text((*hosts)[0]), "127.0.0.7:81");
    EXPECT_EQ(to_text((*hosts)[1]), "[::1]:81");
    // A final dot is no part of the name the table holds, as for the policy.
    const auto with_dot = resolve(**resolver, "box.test.", 84);
    ASSERT_TRUE(with_dot.has_value());
    EXPECT_EQ(to_text(with_dot->at(0)), "127.0.0.7:84");
    const auto alias = resolve(**resolver, "alias", 82);
    ASSERT_TRUE(alias.has_value());
    EXPECT_EQ(to_text(alias->at(0)), "127.0.0.7:82");

    const auto literal = resolve(**resolver, "192.0.2.9", 83);
    ASSERT_TRUE(literal.has_value());
    EXPECT_EQ(to_text(literal->at(0)), "192.0.2.9:83");
    EXPECT_EQ(responder.queries(), 0);
}

TEST_F(SystemResolverTest, AbandonedLookupOfASilentServerNeverAnswers) {
    DnsResponder responder({}, /*silent=*/true);
    auto resolver = SystemResolver::create(source(responder.port(), ""));
    ASSERT_TRUE(resolver.has_value()) << resolver.error();
    asio::io_context context;
    bool answered = false;
    auto operation = (*resolver)->resolve(
        context, "quiet.test", 80, [](std::string_view) { return true; },
        [&](ResolveResult) { answered = true; });
    // Dropping the operation after 100 ms abandons the lookup, so run() can return without the
    // handler having been called.
    asio::steady_timer timer(context, std::chrono::milliseconds(100));
    timer.async_wait([&](boost::system::error_code) { operation.reset(); });
    context.run();
    EXPECT_FALSE(answered);
    // Shows that the lookup had really started before it was dropped.
    EXPECT_GE(responder.queries(), 1);
}

TEST_F(SystemResolverTest, ConfigurationErrors) {
    struct Case {
        std::string resolv_conf;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"# nothing\nsearch a.test\n", "no nameserver entries in "},
        {"nameserver 127.0.0.1\nnameserver not-an-address\n",
         "failed to parse nameserver address: not-an-address"},
        {"nameserver 127.000.0.1\n", "failed to parse nameserver address: 127.000.0.1"},
    };
    for (const auto& entry : cases) {
        DnsConfigurationSource config;
        config.resolv_conf_path = directory_.write("resolv.conf", entry.resolv_conf);
        config.hosts_path = directory_.path() + "/absent-hosts";
        const auto resolver = SystemResolver::create(config);
        ASSERT_FALSE(resolver.has_value());
        // rfind from position 0 can match only at the start, so this compares a prefix and the
        // expected text may stop early, as the first one does after "in ".
        EXPECT_EQ(resolver.error().rfind(entry.message, 0), 0U) << resolver.error();
    }
    // An absent hosts file is accepted, as the next test shows, but an absent resolv.conf is an
    // error.
    DnsConfigurationSource missing;
    missing.resolv_conf_path = directory_.path() + "/absent";
    EXPECT_EQ(
        SystemResolver::create(missing).error(),
        "failed to read " + missing.resolv_conf_path + ": No such file or directory (os error 2)");
}

// The later domain line replaces the whole search list, so a.test and b.test are gone. Nameservers
// add up in file order, on port 53 when no other is set, and the zone %eth0 does not show in the
// address text.
TEST_F(SystemResolverTest, ReadsServersAndTheLastSearchKeyword) {
    DnsConfigurationSource config;
    config.resolv_conf_path = directory_.write(
        "resolv.conf",
        "; comment\nnameserver 192.0.2.1\nsearch a.test b.test\nnameserver fe80::1%eth0\n"
        "domain c.test\noptions ndots:5\n");
    config.hosts_path = directory_.path() + "/absent-hosts";
    const auto configuration = DnsConfiguration::read(config);
    ASSERT_TRUE(configuration.has_value()) << configuration.error();
    ASSERT_EQ(configuration->nameservers.size(), 2U);
    EXPECT_EQ(to_text(configuration->nameservers[0]), "192.0.2.1:53");
    EXPECT_EQ(to_text(configuration->nameservers[1]), "[fe80::1]:53");
    EXPECT_EQ(configuration->search_domains, std::vector<std::string>{"c.test"});
    EXPECT_TRUE(configuration->hosts.empty());
}

}  // namespace
