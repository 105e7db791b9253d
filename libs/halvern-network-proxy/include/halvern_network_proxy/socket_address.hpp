#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "halvern_policy/ip.hpp"

struct sockaddr;
struct sockaddr_storage;

namespace halvern_network_proxy {

// The policy's address values, so that decisions and messages agree on what an address is.
using halvern_policy::network::IpAddress;
using halvern_policy::network::Ipv4Address;
using halvern_policy::network::Ipv6Address;
using halvern_policy::network::SocketAddress;

inline SocketAddress socket_v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
    return SocketAddress(Ipv4Address{octets}, port);
}
inline SocketAddress socket_v6(std::array<std::uint8_t, 16> octets, std::uint16_t port) {
    return SocketAddress(Ipv6Address{octets}, port);
}

// The address with another port; IPv6 loses its flow information and scope id, as a resolver's
// answers do.
SocketAddress with_port(const IpAddress& ip, std::uint16_t port);

// "a.b.c.d:port" or "[v6]:port".
std::string to_text(const SocketAddress& address);

// From a kernel socket address of family AF_INET or AF_INET6; none for any other family.
std::optional<SocketAddress> from_sockaddr(const sockaddr* address);
// The kernel form; returns its length.
unsigned to_sockaddr(const SocketAddress& address, sockaddr_storage& storage);

}  // namespace halvern_network_proxy
