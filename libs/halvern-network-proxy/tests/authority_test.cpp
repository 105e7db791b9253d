/*
 * Pins down how a host and port are read from text, refused, and later compared. Parsing yields an
 * Authority whose host keeps the spelling it came in, without its brackets. The interface behind
 * an IPv6 zone is looked up later, by literal(), while case, final dots and IPv6 spelling are
 * evened out by canonical_host and same_endpoint. The tests share no state, but one of them needs
 * the machine to have a loopback interface called lo.
 */
#include "halvern_network_proxy/authority.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <optional>

namespace {

using halvern_network_proxy::socket_v4;
using halvern_network_proxy::socket_v6;
using halvern_network_proxy::to_text;

using halvern_network_proxy::Authority;
using halvern_network_proxy::authority::canonical_host;

// A null host sends a row down the refusal branch, where the port is not looked at, so those rows
// carry 0.
struct ParseCase {
    const char* text;
    // Without a default the text has to bring its own port: "a.b" is refused, but with a default
    // of 80 it gets port 80.
    std::optional<std::uint16_t> default_port;
    // Null when refused.
    const char* host;
    std::uint16_t port;
};

TEST(Authority, Parse) {
    // The port rows aim at shortcuts in reading numbers. 65616 is 65536 + 80, so cutting it to 16
    // bits would give a plausible 80, and "18o8o" would pass as 18 if reading stopped at the first
    // letter. An empty port differs from a bad one: "a.b:" takes the default 443.
    const ParseCase cases[] = {
        {"a.b", std::nullopt, nullptr, 0},
        {"a.b", 80, "a.b", 80},
        {"a.b:0", 80, nullptr, 0},
        {"a.b:8080", 80, "a.b", 8080},
        {"a.b:+8080", std::nullopt, "a.b", 8080},
        // A port text that is not a number from 1 to 65535 never falls back to the default.
        {"a.b:abc", 80, nullptr, 0},
        {"a.b:abc", std::nullopt, nullptr, 0},
        {"a.b:99999", 80, nullptr, 0},
        {"a.b:65616", 80, nullptr, 0},
        {"a.b:18o8o", 80, nullptr, 0},
        {"a.b:-1", 80, nullptr, 0},
        {"a.b:", 443, "a.b", 443},
        {"[::1]:8443", std::nullopt, "::1", 8443},
        {"[::1]", 443, "::1", 443},
        {"[]:80", std::nullopt, nullptr, 0},
        {"[::1", 80, nullptr, 0},
        {"::1]:80", 80, nullptr, 0},
        {"::1:80", std::nullopt, nullptr, 0},
        {"[::1]:[80]", std::nullopt, nullptr, 0},
        // Brackets hold an IPv6 literal and nothing else, and nothing stands between them
        // and the port.
        {"[1:2:3:4:5:6:7:8:9]:80", std::nullopt, nullptr, 0},
        {"[a.b]:80", std::nullopt, nullptr, 0},
        {"[a.b]", 80, nullptr, 0},
        {"[192.0.2.7]:80", std::nullopt, nullptr, 0},
        {"[::1]x:80", std::nullopt, nullptr, 0},
        {"a[::1]:80", std::nullopt, nullptr, 0},
        {"a.b]:80", std::nullopt, nullptr, 0},
        {"[fe80::1%]:80", std::nullopt, nullptr, 0},
        {"[::ffff:192.0.2.1]:80", std::nullopt, "::ffff:192.0.2.1", 80},
        {"[1:2:3:4:5:6:7:8:9:0]:80", std::nullopt, nullptr, 0},
        {"user@a.b:80", 80, nullptr, 0},
        {"@a.b:80", std::nullopt, nullptr, 0},
        {"A.B.:443", std::nullopt, "A.B.", 443},
        {"[fe80::1%en0]:80", std::nullopt, "fe80::1%en0", 80},
        {"[fe80::1%25lo]:80", std::nullopt, "fe80::1%25lo", 80},
        {"[fe80::1%25]:80", std::nullopt, nullptr, 0},  // "%25" and no zone after it
        {"fe80::1%en0:80", std::nullopt, nullptr, 0},
        {"a%41.b:80", std::nullopt, nullptr, 0},
        {"a.b/x", 80, nullptr, 0},
        {"a.b:80?x", 80, nullptr, 0},
        {"a.b:80#x", 80, nullptr, 0},
        {"a b:80", std::nullopt, nullptr, 0},
        {"a\"b:80", std::nullopt, nullptr, 0},
        {"caf\xc3\xa9:80", std::nullopt, nullptr, 0},
        {"", 80, nullptr, 0},
        {":80", std::nullopt, nullptr, 0},
        {"192.0.2.7:80", std::nullopt, "192.0.2.7", 80},
        {"a.b:65535", std::nullopt, "a.b", 65535},
        {"a.b:65536", std::nullopt, nullptr, 0},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.text);
        const auto parsed = Authority::parse(entry.text, entry.default_port);
        if (entry.host == nullptr) {
            // The host is streamed only if the assertion fails, and then parsed holds a value to
            // read.
            ASSERT_FALSE(parsed.has_value()) << parsed->host;
            // The message quotes the input whole and adds no default port: "[a.b]" with default 80
            // is reported as "[a.b]".
            EXPECT_EQ(parsed.error().message(),
                      std::string("invalid network authority: ") + entry.text);
        } else {
            ASSERT_TRUE(parsed.has_value());
            EXPECT_EQ(parsed->host, entry.host);
            EXPECT_EQ(parsed->port, entry.port);
        }
    }
}

TEST(Authority, FromHostPort) {
    // Host and port come separately, so an IPv6 host needs no brackets. The extra parentheses keep
    // the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(Authority::from_host_port("::1", 443), (Authority{"::1", 443}));
    EXPECT_EQ(Authority::from_host_port("192.0.2.7", 80), (Authority{"192.0.2.7", 80}));
    EXPECT_EQ(Authority::from_host_port("a.b", 0).error().message(),
              "invalid network authority: a.b:0");
    // A refusal joins the host as given, a colon and the port, so an empty host shows as ":80".
    EXPECT_EQ(Authority::from_host_port("", 80).error().message(),
              "invalid network authority: :80");
    EXPECT_EQ(Authority::from_host_port("u@a.b", 80).error().message(),
              "invalid network authority: u@a.b:80");
    EXPECT_FALSE(Authority::from_host_port("a b", 80).has_value());
    EXPECT_EQ(Authority::from_host_port("[a.b]", 80).error().message(),
              "invalid network authority: [a.b]:80");
    // A zoned IPv6 literal is bracketed like any other IPv6 literal.
    EXPECT_EQ(Authority::from_host_port("fe80::1%lo", 80), (Authority{"fe80::1%lo", 80}));
    // The "%25" stays undecoded in the host; it is literal() that brings both zone spellings to
    // one address.
    EXPECT_EQ(Authority::from_host_port("fe80::1%25lo", 80), (Authority{"fe80::1%25lo", 80}));
    EXPECT_EQ(Authority::from_host_port("fe80::1%", 80).error().message(),
              "invalid network authority: fe80::1%:80");
}

// literal() answers in two layers: the outer one fails when a zone selects no interface, and the
// inner one is empty when the host is not an address literal at all.
TEST(Authority, Literal) {
    const auto address_of = [](const Authority& authority) {
        return to_text(authority.literal().value().value().address);
    };
    EXPECT_EQ(address_of({"192.0.2.7", 80}), "192.0.2.7:80");
    EXPECT_EQ(address_of({"::1", 443}), "[::1]:443");
    // A zone is the scope id: an interface by name or by its number, in either spelling, and
    // the policy judges it by that number.
    const std::uint32_t lo = ::if_nametoindex("lo");
    // if_nametoindex gives 0 for an unknown name, and 0 as a zone is refused further down, so the
    // cases built from this number would make no sense.
    ASSERT_NE(lo, 0u);
    const std::string by_number = fmt::format("FE80:0::1%{}", lo);
    // If lo has index 1, this host ends in "%251", which must be read as an escaped percent sign
    // and zone 1, not as zone 251.
    const std::string by_uri_number = fmt::format("fe80::1%25{}", lo);
    for (const std::string& host :
         {std::string("fe80::1%25lo"), std::string("fe80::1%lo"), by_number, by_uri_number}) {
        SCOPED_TRACE(host);
        const auto literal = Authority({host, 80}).literal();
        ASSERT_TRUE(literal.has_value() && literal->has_value());
        EXPECT_EQ((*literal)->address,
                  halvern_network_proxy::SocketAddress(
                      *halvern_policy::network::parse_ipv6_address("fe80::1"), 80, 0, lo));
        // The judged host is canonical whatever the spelling: with index 1, "FE80:0::1%1" and
        // "fe80::1%25lo" both become "fe80::1%1".
        EXPECT_EQ((*literal)->judged_host, fmt::format("fe80::1%{}", lo));
    }
    // A zone that selects no interface is refused, never left to the socket to guess.
    for (const char* host :
         {"fe80::1%no-such-if", "fe80::1%0", "fe80::1%4000000000", "fe80::1%99999999999"}) {
        // 4000000000 still fits in 32 bits and 99999999999 does not, so the lookup and the number
        // reading are both put to the test.
        SCOPED_TRACE(host);
        EXPECT_EQ(Authority({host, 80}).literal().error().kind(),
                  halvern_network_proxy::GatewayError::Kind::InvalidAuthority);
    }
    for (const char* host : {"fe80::1%25", "a.b%lo", "a.b", "010.0.0.1", "1.2.3"}) {
        SCOPED_TRACE(host);
        const auto literal = Authority({host, 80}).literal();
        EXPECT_TRUE(literal.has_value() && !literal->has_value());
    }
}

TEST(Authority, CanonicalHostAndSameEndpoint) {
    EXPECT_EQ(canonical_host("A.B."), "a.b");
    EXPECT_EQ(canonical_host("..."), "");
    EXPECT_EQ(canonical_host("0:0:0:0:0:0:0:1"), "::1");
    // Two runs of two zero groups tie here, and the left one is shortened. A single zero group, as
    // in 2001:db8:0:1:1:1:1:1, is left alone.
    EXPECT_EQ(canonical_host("2001:DB8:0:0:1:0:0:1"), "2001:db8::1:0:0:1");
    EXPECT_EQ(canonical_host("::FFFF:192.0.2.1"), "::ffff:192.0.2.1");
    // Without the ffff group the dotted tail turns into hex groups: 192.0 is c000 and 2.1 is 0201,
    // written 201.
    EXPECT_EQ(canonical_host("::192.0.2.1"), "::c000:201");
    EXPECT_EQ(canonical_host("2001:db8:0:1:1:1:1:1"), "2001:db8:0:1:1:1:1:1");
    // Lower-casing touches ASCII letters alone: the "C" changes, the two bytes of the accented
    // letter do not.
    EXPECT_EQ(canonical_host("Caf\xc3\x89"), "caf\xc3\x89");

    const auto a = *Authority::parse("A.B.:80", std::nullopt);
    const auto b = *Authority::parse("a.b", 80);
    // One port was written in the text and the other came from the default; the comparison sees no
    // difference.
    EXPECT_TRUE(a.same_endpoint(b));
    const auto long_form = *Authority::parse("[0:0:0:0:0:0:0:1]:80", std::nullopt);
    const auto short_form = *Authority::parse("[::1]:80", std::nullopt);
    EXPECT_TRUE(long_form.same_endpoint(short_form));
    EXPECT_FALSE(long_form.same_endpoint(*Authority::parse("[::1]:81", std::nullopt)));
}

}  // namespace
