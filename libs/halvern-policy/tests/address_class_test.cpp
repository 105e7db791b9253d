/*
 * Checks which IP addresses count as non-public by parsing each text of a table and comparing the
 * classifier's answer with the expected flag. Many rows sit on either side of a block's edge, so
 * that a block that is too wide or too narrow shows up.
 */
#include "halvern_policy/address_class.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace halvern_policy::network;

TEST(NonPublicAddress, FollowsTheBlockTablesAtTheirBoundaries) {
    const std::pair<std::string, bool> cases[] = {
        {"0.0.0.0", true},
        {"1.2.3.4", false},
        {"9.255.255.255", false},
        {"10.0.0.1", true},
        {"100.63.255.255", false},
        {"100.64.0.0", true},
        {"100.127.255.255", true},
        {"100.128.0.0", false},
        {"127.0.0.1", true},
        {"169.254.1.1", true},
        {"172.15.255.255", false},
        {"172.16.0.0", true},
        {"172.31.255.255", true},
        {"172.32.0.0", false},
        {"192.0.0.8", true},
        {"192.0.0.9", false},
        {"192.0.0.10", false},
        {"192.0.0.11", true},
        {"192.0.1.1", false},
        {"192.0.2.1", true},
        {"192.88.99.1", true},
        {"192.168.255.255", true},
        {"198.17.255.255", false},
        {"198.18.0.0", true},
        {"198.19.255.255", true},
        {"198.20.0.0", false},
        {"198.51.100.7", true},
        {"203.0.113.7", true},
        {"223.255.255.255", false},
        {"224.0.0.1", true},
        {"255.255.255.255", true},
        {"::", true},
        {"::1", true},
        {"::2", true},  // IPv4-compatible 0.0.0.2
        {"::ffff:10.0.0.1", true},
        {"::ffff:1.2.3.4", false},
        {"::1.2.3.4", false},
        {"64:ff9b::a00:1", true},
        {"64:ff9b::102:304", false},
        {"64:ff9b:1::1", true},
        {"64:ff9b:2::1", false},
        {"100::1", true},
        {"100:0:0:1::1", true},
        {"100:0:0:2::1", false},
        {"2001::1", true},
        {"2001:1::1", false},
        {"2001:1::3", false},
        {"2001:1::4", true},
        {"2001:1:0:0:0:0:1:1", true},
        {"2001:2::1", true},
        {"2001:3::1", false},
        {"2001:4::1", true},
        {"2001:4:112::1", false},
        {"2001:1f::1", true},
        {"2001:20::1", false},
        {"2001:3f::1", false},
        {"2001:40::1", true},
        {"2001:1ff::1", true},
        {"2001:200::1", false},
        {"2001:db8::1", true},
        {"2002::1", true},
        {"2003::1", false},
        {"3fff:fff::1", true},
        {"3fff:1000::1", false},
        {"5f00::1", true},
        {"fbff::1", false},
        {"fc00::1", true},
        {"fdff::1", true},
        {"fe80::1", true},
        {"febf::1", true},
        {"fec0::1", true},
        {"feff::1", true},
        {"ff02::1", true},
        {"2606:4700::1111", false},
    };
    for (const auto& [text, non_public] : cases) {
        const auto address = parse_ip_address(text);
        // A text that does not parse stops the test here, because the next check dereferences the
        // result.
        ASSERT_TRUE(address) << text;
        EXPECT_EQ(is_non_public_ip(*address), non_public) << text;
    }
}

}  // namespace
