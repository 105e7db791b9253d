#include "halvern_policy/ip.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace halvern_policy::network;

TEST(IpAddressText, ParsesOnlyStandardFormsAndFormatsCanonically) {
    // input, canonical text ("" = refused)
    const std::pair<std::string, std::string> cases[] = {
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"192.0.2.1", "192.0.2.1"},
        {"01.2.3.4", ""},  // a leading zero
        {"1.2.3", ""},
        {"127.1", ""},
        {"1.2.3.4.5", ""},
        {"256.1.1.1", ""},
        {"1.2.3.4 ", ""},
        {"+1.2.3.4", ""},
        {"10.0.0.0", "10.0.0.0"},  // a single zero is not a leading one
        {"1.2.3.00", ""},          // nor is a zero twice
        {"10.0.0.010", ""},        // a leading zero in the last part
        {"1.2.3.0255", ""},        // four digits, even of an octet in range
        {"999.1.1.1", ""},         // out of range
        {"1.2.3.-1", ""},
        {"a.b.c.d", ""},
        {"1.2.3.4.", ""},           // a trailing dot is an empty fifth part
        {".1.2.3.4", ""},           // a leading dot an empty first part
        {"1..2.3", ""},             // an empty part in the middle
        {"1.2.3.", ""},             // an empty last part
        {"...", ""},                // four empty parts
        {"1.2.3.4.5.6.7.8.9", ""},  // far too many parts
        {"1.2.3.4/8", ""},
        {"::", "::"},
        {"::1", "::1"},
        {"2001:DB8::1", "2001:db8::1"},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},       // the longest run is shortened
        {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},     // the first of equal runs
        {"1:2:3:4:5:6:0:8", "1:2:3:4:5:6:0:8"},  // one zero group stays
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"::ffff:102:304", "::ffff:1.2.3.4"},
        {"::1.2.3.4", "::102:304"},  // IPv4-compatible is shown in hexadecimal
        {"64:ff9b::10.0.0.1", "64:ff9b::a00:1"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
        {"1:2:3:4:5:6:7:8:9", ""},
        {"1:2:3:4:5:6:7:8:9:10:11:12", ""},  // far too many groups
        {"0:0:0:0:0:0:0:0", "::"},
        {"::1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},  // "::" for exactly one group, at the start
        {"1:2:3::4:5:6:7", "1:2:3:0:4:5:6:7"},   // and in the middle
        {"1:2:3:4::5:6:7:8", ""},                // eight groups leave nothing for "::"
        {"1::2:3:4:5:6:7:8", ""},
        {"::ABCD", "::abcd"},
        {"::00001", ""},  // five digits, though the value fits
        {"::1:2:3:4:5:1.2.3.4", "0:1:2:3:4:5:102:304"},
        {"::1:2:3:4:5:6:1.2.3.4", ""},  // the dotted quad is two groups
        {"1:2:3:4:5:6:7:1.2.3.4", ""},
        {"1:2:3:4:5:1.2.3.4", ""},
        {"::1.2.3.4:5", ""},      // the dotted part is not last
        {"::ffff:1.2.3.4.", ""},  // a trailing dot in the dotted part
        {"::ffff:1.2.3.256", ""},
        {"::ffff:01.2.3.4", ""},
        {"::1.2.3.4.5", ""},
        {":", ""},
        {"1:", ""},
        {":1", ""},
        {"1:2:3:4:5:6:7:8:", ""},  // a trailing colon is an empty group
        {"1:2:3:4:5:6:7", ""},
        {"1:2:3:4:5:6:7:8::", ""},  // "::" must stand for a group
        {"1::2::3", ""},
        {":::", ""},
        {":1::", ""},
        {"1::2:", ""},
        {"12345::", ""},
        {"::g", ""},
        {"1.2.3.4::", ""},  // the dotted part comes last
        {"::1.2.3", ""},
        {"::01.2.3.4", ""},
        {"fe80::1%en0", ""},  // a zone is the caller's business
        {"[::1]", ""},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        const auto parsed = parse_ip_address(input);
        if (expected.empty()) {
            EXPECT_FALSE(parsed) << input;
        } else {
            ASSERT_TRUE(parsed) << input;
            EXPECT_EQ(format_ip_address(*parsed), expected) << input;
        }
    }
}

TEST(ReachedAddress, IsTheIpv4AddressOfAMappedAddressAndLoopbackForTheUnspecified) {
    const std::pair<std::string, std::string> cases[] = {
        {"::ffff:127.0.0.2", "127.0.0.2"},
        {"::ffff:7f00:2", "127.0.0.2"},
        {"::ffff:0:0", "127.0.0.1"},  // unspecified: the loopback a connection reaches
        {"0.0.0.0", "127.0.0.1"},
        {"::", "::1"},
        {"0.0.0.1", "0.0.0.1"},
        {"127.0.0.2", "127.0.0.2"},
        {"::127.0.0.2", "::7f00:2"},             // IPv4-compatible: another address
        {"64:ff9b::7f00:2", "64:ff9b::7f00:2"},  // translated: another address
        {"::fffe:7f00:2", "::fffe:7f00:2"},
        {"1::ffff:7f00:2", "1::ffff:7f00:2"},
        {"::1", "::1"},
    };
    for (const auto& [input, reached] : cases) {
        EXPECT_EQ(format_ip_address(reached_address(*parse_ip_address(input))), reached) << input;
    }
}

TEST(SocketAddress, FormatsAndComparesEveryField) {
    const Ipv6Address v6 = *parse_ipv6_address("2001:db8::1");
    EXPECT_EQ(format_socket_address(SocketAddress(v6, 443)), "[2001:db8::1]:443");
    EXPECT_EQ(format_socket_address(SocketAddress(*parse_ipv4_address("192.0.2.1"), 80)),
              "192.0.2.1:80");
    EXPECT_EQ(SocketAddress(v6, 443, 1, 2), SocketAddress(v6, 443, 1, 2));
    EXPECT_NE(SocketAddress(v6, 443, 1, 2), SocketAddress(v6, 443, 0, 2));
    EXPECT_NE(SocketAddress(v6, 443, 1, 2), SocketAddress(v6, 443, 1, 0));
    EXPECT_NE(SocketAddress(v6, 443), SocketAddress(v6, 444));
    // An IPv4-mapped address is another family than the IPv4 address it embeds.
    EXPECT_NE(parse_ip_address("::ffff:1.2.3.4"), parse_ip_address("1.2.3.4"));
}

}  // namespace
