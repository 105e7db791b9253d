#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// IP addresses and socket addresses as plain values, with one strict parser and one formatter.
// Policy decisions and the gateway's messages must agree on what an address is and how it reads,
// so both go through these functions and never through the C library's locale- and
// platform-dependent conversions.
namespace halvern_policy::network {

struct Ipv4Address {
    std::array<std::uint8_t, 4> octets{};

    auto operator<=>(const Ipv4Address&) const = default;
};

struct Ipv6Address {
    std::array<std::uint8_t, 16> octets{};

    // The eight 16-bit groups, most significant first.
    std::uint16_t group(std::size_t index) const {
        return static_cast<std::uint16_t>(octets[2 * index] << 8 | octets[2 * index + 1]);
    }
    // The last 32 bits read as an IPv4 address (for the embedding forms).
    Ipv4Address low_ipv4() const { return {{octets[12], octets[13], octets[14], octets[15]}}; }

    auto operator<=>(const Ipv6Address&) const = default;
};

// Equality is same family and same value.
using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

// An address to connect to. Equality compares every field: family, address, port and, for
// IPv6, the flow information and the scope id, so two addresses that a socket would treat
// differently are never taken for one.
class SocketAddress {
  public:
    SocketAddress(Ipv4Address ip, std::uint16_t port) : ip_(ip), port_(port) {}
    SocketAddress(Ipv6Address ip, std::uint16_t port, std::uint32_t flowinfo = 0,
                  std::uint32_t scope_id = 0)
        : ip_(ip), port_(port), flowinfo_(flowinfo), scope_id_(scope_id) {}

    const IpAddress& ip() const { return ip_; }
    std::uint16_t port() const { return port_; }
    // Always zero for IPv4.
    std::uint32_t flowinfo() const { return flowinfo_; }
    std::uint32_t scope_id() const { return scope_id_; }

    bool operator==(const SocketAddress&) const = default;

  private:
    IpAddress ip_;
    std::uint16_t port_ = 0;
    std::uint32_t flowinfo_ = 0;
    std::uint32_t scope_id_ = 0;
};

// Reads exactly the standard textual forms: a dotted quad of four decimal octets without
// leading zeros, or IPv6 groups of one to four hexadecimal digits with at most one "::" and an
// optional dotted quad as the last 32 bits. Nothing else is accepted: no zone ("%..."), no
// brackets, no shorthand such as "127.1", no surrounding space.
std::optional<IpAddress> parse_ip_address(std::string_view text);
std::optional<Ipv4Address> parse_ipv4_address(std::string_view text);
std::optional<Ipv6Address> parse_ipv6_address(std::string_view text);

// The canonical text of RFC 5952: lower-case hexadecimal without leading zeros, the longest run
// of two or more zero groups (the first of equal runs) shortened to "::", and the dotted form
// only for IPv4-mapped addresses (::ffff:a.b.c.d).
std::string format_ip_address(const IpAddress& address);
std::string format_ipv4_address(const Ipv4Address& address);
std::string format_ipv6_address(const Ipv6Address& address);

// The address a connection to `address` reaches: the IPv4 address of an IPv4-mapped IPv6
// address (::ffff:a.b.c.d), which a dual-stack socket connects to as that IPv4 address; the
// loopback address for the unspecified one (0.0.0.0, ::, ::ffff:0.0.0.0), which the kernel
// connects to as this machine; any other address itself. Decisions judge every address in this
// form, so no spelling of an address escapes a rule written in another.
IpAddress reached_address(const IpAddress& address);

// "a.b.c.d:port" for IPv4, "[address]:port" for IPv6.
std::string format_socket_address(const SocketAddress& address);

}  // namespace halvern_policy::network
