#include "halvern_network_proxy/socket_address.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace halvern_network_proxy {

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> address, std::uint16_t port) {
    SocketAddress result;
    result.family = Family::V4;
    std::memcpy(result.bytes.data(), address.data(), address.size());
    result.port = port;
    return result;
}

SocketAddress SocketAddress::v6(std::array<std::uint8_t, 16> address, std::uint16_t port,
                                std::uint32_t flowinfo, std::uint32_t scope_id) {
    SocketAddress result;
    result.family = Family::V6;
    result.bytes = address;
    result.port = port;
    result.flowinfo = flowinfo;
    result.scope_id = scope_id;
    return result;
}

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        sockaddr_in v4_address;
        std::memcpy(&v4_address, address, sizeof v4_address);
        std::array<std::uint8_t, 4> bytes;
        std::memcpy(bytes.data(), &v4_address.sin_addr, bytes.size());
        return v4(bytes, ntohs(v4_address.sin_port));
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6_address;
        std::memcpy(&v6_address, address, sizeof v6_address);
        std::array<std::uint8_t, 16> bytes;
        std::memcpy(bytes.data(), &v6_address.sin6_addr, bytes.size());
        return v6(bytes, ntohs(v6_address.sin6_port), ntohl(v6_address.sin6_flowinfo),
                  v6_address.sin6_scope_id);
    }
    return std::nullopt;
}

unsigned SocketAddress::to_sockaddr(sockaddr_storage& storage) const {
    std::memset(&storage, 0, sizeof storage);
    if (family == Family::V4) {
        sockaddr_in v4_address{};
        v4_address.sin_family = AF_INET;
        v4_address.sin_port = htons(port);
        std::memcpy(&v4_address.sin_addr, bytes.data(), 4);
        std::memcpy(&storage, &v4_address, sizeof v4_address);
        return sizeof v4_address;
    }
    sockaddr_in6 v6_address{};
    v6_address.sin6_family = AF_INET6;
    v6_address.sin6_port = htons(port);
    v6_address.sin6_flowinfo = htonl(flowinfo);
    v6_address.sin6_scope_id = scope_id;
    std::memcpy(&v6_address.sin6_addr, bytes.data(), 16);
    std::memcpy(&storage, &v6_address, sizeof v6_address);
    return sizeof v6_address;
}

namespace {

// RFC 5952: lower-case hexadecimal without leading zeros, the longest run of two or more zero
// groups (the first of equal runs) written as "::", and a dotted quad only for IPv4-mapped
// addresses. glibc's inet_ntop also writes ::a.b.c.d for IPv4-compatible ones, which differs.
std::string format_ipv6(const std::array<std::uint8_t, 16>& bytes) {
    std::array<unsigned, 8> groups;
    for (unsigned i = 0; i < 8; ++i) {
        groups[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
    }
    const bool mapped_v4 = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                           groups[4] == 0 && groups[5] == 0xffff;
    if (mapped_v4) {
        return fmt::format("::ffff:{}.{}.{}.{}", bytes[12], bytes[13], bytes[14], bytes[15]);
    }
    int best_start = -1;
    int best_length = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) {
            ++j;
        }
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    if (best_length < 2) {
        best_start = -1;
    }
    std::string text;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            text += "::";
            i += best_length - 1;
            continue;
        }
        if (!text.empty() && text.back() != ':') {
            text += ':';
        }
        text += fmt::format("{:x}", groups[i]);
    }
    return text;
}

}  // namespace

std::string SocketAddress::ip_text() const {
    if (family == Family::V4) {
        return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
    }
    return format_ipv6(bytes);
}

std::string SocketAddress::to_string() const {
    if (family == Family::V4) {
        return fmt::format("{}:{}", ip_text(), port);
    }
    return fmt::format("[{}]:{}", ip_text(), port);
}

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
    std::array<std::uint8_t, 4> result{};
    std::size_t position = 0;
    for (std::size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (position >= text.size() || text[position] != '.') {
                return std::nullopt;
            }
            ++position;
        }
        const std::size_t start = position;
        unsigned value = 0;
        while (position < text.size() && text[position] >= '0' && text[position] <= '9' &&
               position - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[position] - '0');
            ++position;
        }
        const std::size_t length = position - start;
        if (length == 0 || value > 255 || (length > 1 && text[start] == '0')) {
            return std::nullopt;
        }
        result[part] = static_cast<std::uint8_t>(value);
    }
    if (position != text.size()) {
        return std::nullopt;
    }
    return result;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
    // inet_pton accepts exactly the standard textual forms and no zone; it only needs a
    // terminated copy.
    if (text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string terminated(text);
    std::array<std::uint8_t, 16> result{};
    if (inet_pton(AF_INET6, terminated.c_str(), result.data()) != 1) {
        return std::nullopt;
    }
    return result;
}

}  // namespace halvern_network_proxy
