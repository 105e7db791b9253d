#include "halvern_policy/host.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <optional>
#include <string>

namespace {

using namespace halvern_policy::network;

struct HostCase {
    std::string input;
    std::optional<std::string> expected;
};

TEST(NormalizeHost, StripsPortsAndBracketsAndLowerCases) {
    const HostCase cases[] = {
        {" A.B. ", "a.b"},
        {"a.b:443", "a.b"},
        {"a.b:0000443", "a.b"},
        {"a.b:65535", "a.b"},
        {"a.b:65536", std::nullopt},
        {"a.b:99999", std::nullopt},
        {"a.b:", std::nullopt},
        {"a.b:+80", std::nullopt},  // a sign only after a bracketed literal
        {"a.b:8a", std::nullopt},
        {"[::1]", "::1"},
        {"[::1]:80", "::1"},
        {"[::1]:+80", "::1"},
        {"[::1]:++80", std::nullopt},
        {"[::1]:+", std::nullopt},
        {"[::1]:", std::nullopt},
        {"[::1]x", std::nullopt},
        {"[::1", std::nullopt},
        {"[FE80::1%25EN0]:443", "fe80::1%en0"},
        {"[10.0.0.1]:80", "10.0.0.1"},
        {"[foo]", "[foo]"},  // not a literal: judged as a plain text
        {"[foo]:80", "[foo]"},
        {"10.0.0.1:80", "10.0.0.1"},
        {"::1", "::1"},
        {"FE80::1%25EN0", "fe80::1%en0"},
        {"a:b:c", std::nullopt},
        {"bücher.DE", "bücher.de"},  // only ASCII letters change
        {"", ""},
        {"   ", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(normalize_host(input), expected) << input;
    }
}

TEST(NormalizeIpLiteral, GivesEverySpellingOfAnAddressOneTextAndRewritesTheZoneSeparator) {
    const HostCase cases[] = {
        {"fe80::1%en0", "fe80::1%en0"},
        {"fe80::1%25en0", "fe80::1%en0"},
        {"fe80::1%2525", "fe80::1%25"},
        {"FE80:0000::0001%25en0", "fe80::1%en0"},
        {"10.0.0.1%x", "10.0.0.1%x"},
        {"10.0.0.1", "10.0.0.1"},
        {"FE80::1", "fe80::1"},
        {"0:0::1", "::1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"0000::0001", "::1"},
        {"::ffff:7f00:2", "::ffff:127.0.0.2"},  // the mapped form keeps its family in the text
        {"0:0:0:0:0:ffff:127.0.0.2", "::ffff:127.0.0.2"},
        {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"x%y", std::nullopt},
        {"x%25y", std::nullopt},
        {"a.b", std::nullopt},
        {"010.0.0.1", std::nullopt},  // refused as an address, so it is a name
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(normalize_ip_literal(input), expected) << input;
    }
    EXPECT_EQ(normalize_host("[0:0::1]:80"), "::1");
    EXPECT_EQ(parse_ip_literal("fe80::1%en0"), parse_ip_address("fe80::1"));
    EXPECT_EQ(parse_ip_literal("10.0.0.1"), parse_ip_address("10.0.0.1"));
    EXPECT_FALSE(parse_ip_literal("a.b"));
    EXPECT_EQ(ip_literal_zone("fe80::1%en0"), "en0");
    EXPECT_EQ(ip_literal_zone("fe80::1"), "");
}

TEST(InterfaceIndex, ReadsANameOrANumberOfAnInterfaceThatExists) {
    const std::uint32_t lo = ::if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    EXPECT_EQ(interface_index("lo"), lo);
    EXPECT_EQ(interface_index(std::to_string(lo)), lo);
    EXPECT_EQ(interface_index("0" + std::to_string(lo)), lo);
    for (const std::string& zone :
         {std::string("no-such-if"), std::string("0"), std::string("4000000000"),
          std::string("99999999999"), std::string("+1"), std::string(""), std::string("lo\0x", 4),
          std::string(IF_NAMESIZE, 'l')}) {
        EXPECT_EQ(interface_index(zone), std::unexpected(ZoneError::UnknownInterface)) << zone;
    }
    EXPECT_EQ(zone_error_message(ZoneError::UnknownInterface), "no such network interface");
}

TEST(ValidDomainPattern, ChecksLabelsAndLiterals) {
    const std::pair<std::string, bool> cases[] = {
        {"*", true},     {"a.b", true},          {"*.a.b", true},  {"**.a.b", true},
        {"a*.b?", true}, {"*.", false},          {"**.", false},   {"", false},
        {"a..b", false}, {".a", false},          {"a@b.c", false}, {"a b", false},
        {"a\tb", false}, {"10.0.0.1%en0", true},  // "%" without ":" skips the label checks
        {"a%b", true},   {"fe80::1%en0", true},  {"::1", true},    {"a:b", false},
        {"*::1", false}, {"10.0.0.?%x", false},
    };
    for (const auto& [input, valid] : cases) {
        EXPECT_EQ(valid_domain_pattern(input), valid) << input;
    }
}

}  // namespace
