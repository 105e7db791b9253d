#include "halvern_policy/ip.hpp"

#include <fmt/format.h>

#include <array>

namespace halvern_policy::network {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (is_digit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Calls `visit(piece, last)` for each piece between `separator`s, in order, until it returns
// false; an empty text has no pieces at all. Returns whether every visit returned true. The
// addresses are parsed on every request the gateway forwards, so nothing here allocates.
template <typename Visit>
bool for_each_piece(std::string_view text, char separator, Visit visit) {
    if (text.empty()) {
        return true;
    }
    while (true) {
        const std::size_t end = text.find(separator);
        if (end == std::string_view::npos) {
            return visit(text, true);
        }
        if (!visit(text.substr(0, end), false)) {
            return false;
        }
        text.remove_prefix(end + 1);
    }
}

std::optional<std::uint16_t> parse_hex_group(std::string_view piece) {
    if (piece.empty() || piece.size() > 4) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : piece) {
        const int digit = hex_value(c);
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return static_cast<std::uint16_t>(value);
}

// The groups of one side of a "::", in order. An address never has more than eight, so a run
// that would grow past that is refused as it is read.
struct GroupRun {
    std::array<std::uint16_t, 8> groups{};
    std::size_t size = 0;

    bool push(std::uint16_t group) {
        if (size == groups.size()) {
            return false;
        }
        groups[size++] = group;
        return true;
    }
};

// Reads a colon-separated run of groups; only the very last piece of the address may be a dotted
// quad, which stands for two groups.
bool append_groups(std::string_view text, bool may_end_in_ipv4, GroupRun& out) {
    return for_each_piece(text, ':', [&](std::string_view piece, bool last) {
        if (last && may_end_in_ipv4 && piece.find('.') != std::string_view::npos) {
            const std::optional<Ipv4Address> v4 = parse_ipv4_address(piece);
            return v4 && out.push(static_cast<std::uint16_t>(v4->octets[0] << 8 | v4->octets[1])) &&
                   out.push(static_cast<std::uint16_t>(v4->octets[2] << 8 | v4->octets[3]));
        }
        const std::optional<std::uint16_t> group = parse_hex_group(piece);
        return group && out.push(*group);
    });
}

void store_group(Ipv6Address& address, std::size_t index, std::uint16_t group) {
    address.octets[2 * index] = static_cast<std::uint8_t>(group >> 8);
    address.octets[2 * index + 1] = static_cast<std::uint8_t>(group & 0xFF);
}

// ::ffff:a.b.c.d
bool is_ipv4_mapped(const Ipv6Address& address) {
    for (std::size_t i = 0; i < 10; ++i) {
        if (address.octets[i] != 0) {
            return false;
        }
    }
    return address.octets[10] == 0xFF && address.octets[11] == 0xFF;
}

}  // namespace

std::optional<Ipv4Address> parse_ipv4_address(std::string_view text) {
    Ipv4Address address;
    std::size_t count = 0;
    const bool read = for_each_piece(text, '.', [&](std::string_view piece, bool) {
        if (count == address.octets.size()) {
            return false;  // a fifth part
        }
        // A leading zero would be read as octal by some parsers; refusing it keeps every reader
        // of the same text agreeing on the address.
        if (piece.empty() || piece.size() > 3 || (piece.size() > 1 && piece[0] == '0')) {
            return false;
        }
        unsigned value = 0;
        for (const char c : piece) {
            if (!is_digit(c)) {
                return false;
            }
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) {
            return false;
        }
        address.octets[count++] = static_cast<std::uint8_t>(value);
        return true;
    });
    if (!read || count != address.octets.size()) {
        return std::nullopt;
    }
    return address;
}

std::optional<Ipv6Address> parse_ipv6_address(std::string_view text) {
    const std::size_t gap = text.find("::");
    GroupRun head;
    GroupRun tail;
    if (gap == std::string_view::npos) {
        if (!append_groups(text, true, head) || head.size != 8) {
            return std::nullopt;
        }
    } else {
        const std::string_view after = text.substr(gap + 2);
        if (after.find("::") != std::string_view::npos) {
            return std::nullopt;
        }
        // "::" must stand for at least one zero group.
        if (!append_groups(text.substr(0, gap), false, head) || !append_groups(after, true, tail) ||
            head.size + tail.size > 7) {
            return std::nullopt;
        }
    }
    Ipv6Address address;
    for (std::size_t i = 0; i < head.size; ++i) {
        store_group(address, i, head.groups[i]);
    }
    for (std::size_t i = 0; i < tail.size; ++i) {
        store_group(address, 8 - tail.size + i, tail.groups[i]);
    }
    return address;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
    if (text.find(':') != std::string_view::npos) {
        if (const auto v6 = parse_ipv6_address(text)) {
            return IpAddress(*v6);
        }
        return std::nullopt;
    }
    if (const auto v4 = parse_ipv4_address(text)) {
        return IpAddress(*v4);
    }
    return std::nullopt;
}

std::string format_ipv4_address(const Ipv4Address& address) {
    const auto& o = address.octets;
    return fmt::format("{}.{}.{}.{}", o[0], o[1], o[2], o[3]);
}

std::string format_ipv6_address(const Ipv6Address& address) {
    if (is_ipv4_mapped(address)) {
        return "::ffff:" + format_ipv4_address(address.low_ipv4());
    }

    // The longest run of zero groups; a single zero group is never shortened.
    std::size_t best_start = 8;
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address.group(i) != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < 8 && address.group(end) == 0) {
            ++end;
        }
        if (end - i > best_length) {
            best_start = i;
            best_length = end - i;
        }
        i = end;
    }

    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            i += best_length - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':') {
            out += ':';
        }
        fmt::format_to(std::back_inserter(out), "{:x}", address.group(i));
    }
    return out;
}

std::string format_ip_address(const IpAddress& address) {
    if (const auto* v4 = std::get_if<Ipv4Address>(&address)) {
        return format_ipv4_address(*v4);
    }
    return format_ipv6_address(std::get<Ipv6Address>(address));
}

IpAddress reached_address(const IpAddress& address) {
    IpAddress reached = address;
    if (const auto* v6 = std::get_if<Ipv6Address>(&address); v6 != nullptr && is_ipv4_mapped(*v6)) {
        reached = IpAddress(v6->low_ipv4());
    }
    // The kernel connects to the unspecified address as to this machine's loopback.
    if (const auto* v4 = std::get_if<Ipv4Address>(&reached);
        v4 != nullptr && *v4 == Ipv4Address{}) {
        return IpAddress(Ipv4Address{{127, 0, 0, 1}});
    }
    if (const auto* v6 = std::get_if<Ipv6Address>(&reached);
        v6 != nullptr && *v6 == Ipv6Address{}) {
        Ipv6Address loopback;
        loopback.octets[15] = 1;
        return IpAddress(loopback);
    }
    return reached;
}

std::string format_socket_address(const SocketAddress& address) {
    if (const auto* v4 = std::get_if<Ipv4Address>(&address.ip())) {
        return fmt::format("{}:{}", format_ipv4_address(*v4), address.port());
    }
    return fmt::format("[{}]:{}", format_ipv6_address(std::get<Ipv6Address>(address.ip())),
                       address.port());
}

}  // namespace halvern_policy::network
