/*
 * Converts between the gateway's address type and the socket API's structures. Ports and the IPv6
 * flow label are swapped between host and network byte order; address octets are copied as they
 * are, since both sides keep them in network order.
 */
#include "halvern_network_proxy/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace halvern_network_proxy {

SocketAddress with_port(const IpAddress& ip, std::uint16_t port) {
    if (const auto* v4 = std::get_if<Ipv4Address>(&ip)) {
        return SocketAddress(*v4, port);
    }
    return SocketAddress(std::get<Ipv6Address>(ip), port);
}

std::string to_text(const SocketAddress& address) {
    return halvern_policy::network::format_socket_address(address);
}

// `address` must not be null and must point to at least the full structure of its family, since
// that many bytes are copied. Families other than IPv4 and IPv6 give nullopt.
std::optional<SocketAddress> from_sockaddr(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        sockaddr_in v4_address;
        // Copied rather than cast, so the caller's memory needs neither the alignment nor the type
        // of sockaddr_in.
        std::memcpy(&v4_address, address, sizeof v4_address);
        Ipv4Address ip;
        std::memcpy(ip.octets.data(), &v4_address.sin_addr, ip.octets.size());
        return SocketAddress(ip, ntohs(v4_address.sin_port));
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6_address;
        std::memcpy(&v6_address, address, sizeof v6_address);
        Ipv6Address ip;
        std::memcpy(ip.octets.data(), &v6_address.sin6_addr, ip.octets.size());
        return SocketAddress(ip, ntohs(v6_address.sin6_port), ntohl(v6_address.sin6_flowinfo),
                             v6_address.sin6_scope_id);
    }
    return std::nullopt;
}

// Returns the number of bytes of `storage` in use, which depends on the family and is the length
// that socket calls expect with it.
unsigned to_sockaddr(const SocketAddress& address, sockaddr_storage& storage) {
    std::memset(&storage, 0, sizeof storage);
    if (const auto* v4 = std::get_if<Ipv4Address>(&address.ip())) {
        sockaddr_in v4_address{};
        v4_address.sin_family = AF_INET;
        v4_address.sin_port = htons(address.port());
        std::memcpy(&v4_address.sin_addr, v4->octets.data(), 4);
        std::memcpy(&storage, &v4_address, sizeof v4_address);
        return sizeof v4_address;
    }
    const auto& v6 = std::get<Ipv6Address>(address.ip());
    sockaddr_in6 v6_address{};
    v6_address.sin6_family = AF_INET6;
    v6_address.sin6_port = htons(address.port());
    v6_address.sin6_flowinfo = htonl(address.flowinfo());
    // The scope id is kept in host byte order, so unlike the flow label it is not swapped, here or
    // in from_sockaddr.
    v6_address.sin6_scope_id = address.scope_id();
    std::memcpy(&v6_address.sin6_addr, v6.octets.data(), 16);
    std::memcpy(&storage, &v6_address, sizeof v6_address);
    return sizeof v6_address;
}

}  // namespace halvern_network_proxy
