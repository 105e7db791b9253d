#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;
struct sockaddr_storage;

namespace halvern_network_proxy {

// An IPv4 or IPv6 socket address, compared on every field (family, address, port and, for IPv6,
// flow information and scope id), as the policy compares them.
struct SocketAddress {
    enum class Family : std::uint8_t { V4, V6 };

    Family family = Family::V4;
    // IPv4 uses the first four bytes; the rest stay zero.
    std::array<std::uint8_t, 16> bytes{};
    std::uint16_t port = 0;
    std::uint32_t flowinfo = 0;
    std::uint32_t scope_id = 0;

    static SocketAddress v4(std::array<std::uint8_t, 4> address, std::uint16_t port);
    static SocketAddress v6(std::array<std::uint8_t, 16> address, std::uint16_t port,
                            std::uint32_t flowinfo = 0, std::uint32_t scope_id = 0);
    // From a kernel socket address of family AF_INET or AF_INET6; none for any other family.
    static std::optional<SocketAddress> from_sockaddr(const sockaddr* address);

    // The kernel form; returns its length.
    unsigned to_sockaddr(sockaddr_storage& storage) const;

    // The address alone: dotted decimal, or the RFC 5952 text of IPv6.
    std::string ip_text() const;
    // "a.b.c.d:port" or "[v6]:port".
    std::string to_string() const;

    bool same_ip(const SocketAddress& other) const {
        return family == other.family && bytes == other.bytes;
    }
    bool operator==(const SocketAddress&) const = default;
};

// Strict textual IP addresses: a dotted quad of four decimal parts without leading zeros, or an
// IPv6 address in its standard form (an embedded dotted quad allowed), never a zone.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text);
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text);

}  // namespace halvern_network_proxy
