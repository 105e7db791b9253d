/*
 * Classifies IP addresses as public or not by testing octets or 16-bit groups against fixed
 * prefixes. The entry point picks the test by address family, and the IPv6 test falls back on the
 * IPv4 one for forms that embed an IPv4 address. The result depends on the address alone.
 */
#include "halvern_policy/address_class.hpp"

#include <cstdint>

namespace halvern_policy::network {

namespace {

bool is_non_public_ipv4(const Ipv4Address& address) {
    const auto& o = address.octets;
    if (o[0] == 192 && o[1] == 0 && o[2] == 0) {
        // 192.0.0.0/24 is reserved except the two anycast relays, which are reachable.
        return o[3] != 9 && o[3] != 10;
    }
    return o[0] == 0 || o[0] == 10 || (o[0] == 100 && (o[1] & 0xC0) == 64) || o[0] == 127 ||
           (o[0] == 169 && o[1] == 254) || (o[0] == 172 && (o[1] & 0xF0) == 16) ||
           (o[0] == 192 && o[1] == 0 && o[2] == 2) || (o[0] == 192 && o[1] == 88 && o[2] == 99) ||
           (o[0] == 192 && o[1] == 168) || (o[0] == 198 && (o[1] & 0xFE) == 18) ||
           (o[0] == 198 && o[1] == 51 && o[2] == 100) ||
           (o[0] == 203 && o[1] == 0 && o[2] == 113) || o[0] >= 224;
}

// Both ends are inclusive: (0, 6) covers seven groups.
bool groups_zero(const Ipv6Address& address, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i <= last; ++i) {
        if (address.group(i) != 0) {
            return false;
        }
    }
    return true;
}

bool is_non_public_ipv6(const Ipv6Address& address) {
    const auto g = [&](std::size_t i) { return address.group(i); };
    if (groups_zero(address, 0, 6) && g(7) <= 1) {
        return true;  // :: and ::1
    }
    if ((g(0) & 0xFF00) == 0xFF00 || (g(0) & 0xFE00) == 0xFC00 || (g(0) & 0xFFC0) == 0xFE80) {
        return true;
    }
    // The IPv4-mapped (::ffff:0:0/96), IPv4-compatible (::/96) and NAT64 (64:ff9b::/96) forms
    // reach the embedded IPv4 address, so they are as public as it is. A public one carries on
    // with the tests below (none of which it can match).
    const bool mapped_or_compatible = groups_zero(address, 0, 4) && (g(5) == 0xFFFF || g(5) == 0);
    const bool nat64 = g(0) == 0x64 && g(1) == 0xFF9B && groups_zero(address, 2, 5);
    if ((mapped_or_compatible || nat64) && is_non_public_ipv4(address.low_ipv4())) {
        return true;
    }
    if (g(0) == 0x100 && g(1) == 0 && g(2) == 0 && g(3) <= 1) {
        return true;  // 100::/63
    }
    if (g(0) == 0x64 && g(1) == 0xFF9B && g(2) == 1) {
        return true;  // 64:ff9b:1::/48
    }
    if (is_non_public_ietf_protocol_assignment(address) || g(0) == 0x2002 || g(0) == 0x5F00 ||
        (g(0) == 0x3FFF && g(1) < 0x1000) || (g(0) == 0x2001 && g(1) == 0xDB8)) {
        return true;
    }
    return (g(0) & 0xFFC0) == 0xFEC0;
}

}  // namespace

bool is_non_public_ietf_protocol_assignment(const Ipv6Address& address) {
    // 2001::/23 leaves seven prefix bits in the second group, hence the bound 0x200.
    if (address.group(0) != 0x2001 || address.group(1) >= 0x200) {
        return false;
    }
    const std::uint16_t second = address.group(1);
    if (second == 0x1) {
        const std::uint16_t last = address.group(7);
        // Within 2001:1::/32 just ::1, ::2 and ::3 at the end count as public; 2001:1::4 does not.
        return !(groups_zero(address, 2, 6) && last >= 1 && last <= 3);
    }
    if (second == 0x3 || (second >= 0x20 && second <= 0x3F)) {
        return false;
    }
    if (second == 0x4) {
        // 2001:4:112::/48 is the public part of 2001:4::/32.
        return address.group(2) != 0x112;
    }
    return true;
}

bool is_non_public_ip(const IpAddress& address) {
    if (const auto* v4 = std::get_if<Ipv4Address>(&address)) {
        return is_non_public_ipv4(*v4);
    }
    return is_non_public_ipv6(std::get<Ipv6Address>(address));
}

}  // namespace halvern_policy::network
