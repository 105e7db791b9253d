#include "halvern_network_proxy/authority.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "ascii.hpp"
#include "halvern_policy/host.hpp"

namespace halvern_network_proxy::authority {

namespace {

bool is_authority_character(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return c != '\0' && std::strchr("-._~!$&'()*+,;=:/?#[]@", c) != nullptr;
}

// The URI layer's grammar of a bare authority: no user information, nothing after the
// authority, one bracket pair, colon counts, and a percent sign only inside brackets.
bool is_well_formed(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    bool bracket_open = false;
    bool bracket_closed = false;
    bool percent_seen = false;
    bool percent_pending = false;
    unsigned colons = 0;
    for (const char raw : text) {
        const auto c = static_cast<unsigned char>(raw);
        if (c != '%' && !is_authority_character(c)) {
            return false;
        }
        switch (c) {
            case '@':
            case '/':
            case '?':
            case '#':
                return false;
            case '[':
                if (bracket_open || bracket_closed || percent_seen) {
                    return false;
                }
                bracket_open = true;
                colons = 0;
                break;
            case ']':
                if (!bracket_open || bracket_closed) {
                    return false;
                }
                bracket_closed = true;
                percent_pending = false;
                colons = 0;
                break;
            case ':':
                ++colons;
                if (bracket_open && !bracket_closed) {
                    if (colons > 8) {
                        return false;
                    }
                } else if (colons > 1) {
                    return false;
                }
                break;
            case '%':
                percent_seen = true;
                percent_pending = true;
                break;
            default:
                break;
        }
    }
    return !percent_pending && (!bracket_open || bracket_closed);
}

// An unsigned 16-bit decimal number with an optional leading plus sign.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<SocketAddress> literal_of(std::string_view host, std::uint16_t port) {
    if (const auto ip = halvern_policy::network::parse_ip_address(host)) {
        return with_port(*ip, port);
    }
    return std::nullopt;
}

// An IPv6 literal and its zone, as a URI writes it ("%25" and the zone) or as it is written
// elsewhere ("%" and the zone): "%25" is taken first, as the policy reads the zone.
struct ZonedLiteral {
    halvern_policy::network::Ipv6Address address;
    std::string_view zone;
};

std::optional<ZonedLiteral> parse_zoned_ipv6(std::string_view text) {
    const auto percent = text.find('%');
    if (percent == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view zone = text.substr(percent + 1);
    if (zone.starts_with("25")) {
        zone.remove_prefix(2);
    }
    const auto address = halvern_policy::network::parse_ipv6_address(text.substr(0, percent));
    if (!address || zone.empty()) {
        return std::nullopt;
    }
    return ZonedLiteral{*address, zone};
}

// What brackets may hold: an IPv6 literal, with or without a zone of at least one character. A
// name in brackets would reach the policy and the resolver as a name, past the one place that
// says what brackets mean.
bool is_bracketed_literal(std::string_view inside) {
    return halvern_policy::network::parse_ipv6_address(inside).has_value() ||
           parse_zoned_ipv6(inside).has_value();
}

}  // namespace

std::expected<Authority, GatewayError> Authority::parse(std::string_view text,
                                                        std::optional<std::uint16_t> default_port) {
    const auto refuse = [&] {
        return std::unexpected(GatewayError::invalid_authority(std::string(text)));
    };
    if (!is_well_formed(text)) {
        return refuse();
    }

    // The host, then what follows it: nothing, or a colon and the port. Exactly one host and
    // one port: a port text that is not a number from 1 to 65535 refuses the whole text rather
    // than falling back to the default, so what is judged is what is connected to.
    std::string_view host;
    std::string_view rest;
    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) {
            return refuse();
        }
        host = text.substr(1, close - 1);
        rest = text.substr(close + 1);
        if (!is_bracketed_literal(host)) {
            return refuse();
        }
    } else {
        if (text.find_first_of("[]") != std::string_view::npos) {
            return refuse();
        }
        const auto colon = text.find(':');
        host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    }
    if (host.empty() || (!rest.empty() && rest.front() != ':')) {
        return refuse();
    }
    std::optional<std::uint16_t> port = default_port;
    if (rest.size() > 1) {
        port = parse_port(rest.substr(1));
    }
    if (!port || *port == 0) {
        return refuse();
    }
    return Authority{std::string(host), *port};
}

std::expected<Authority, GatewayError> Authority::from_host_port(std::string host,
                                                                 std::uint16_t port) {
    if (port == 0 || host.empty()) {
        return std::unexpected(GatewayError::invalid_authority(fmt::format("{}:{}", host, port)));
    }
    const bool ipv6 =
        halvern_policy::network::parse_ipv6_address(host) || parse_zoned_ipv6(host).has_value();
    const std::string text =
        ipv6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
    return parse(text, std::nullopt);
}

std::expected<std::optional<Authority::Literal>, GatewayError> Authority::literal() const {
    if (const auto zoned = parse_zoned_ipv6(host)) {
        const auto index = halvern_policy::network::interface_index(zoned->zone);
        if (!index) {
            return std::unexpected(
                GatewayError::invalid_authority(fmt::format("[{}]:{}", host, port)));
        }
        return Literal{
            SocketAddress(zoned->address, port, 0, *index),
            fmt::format("{}%{}", halvern_policy::network::format_ipv6_address(zoned->address),
                        *index)};
    }
    if (auto address = literal_of(host, port)) {
        return Literal{*address, host};
    }
    return std::nullopt;
}

bool Authority::same_endpoint(const Authority& other) const {
    return port == other.port && canonical_host(host) == canonical_host(other.host);
}

std::string canonical_host(std::string_view host) {
    if (const auto literal = literal_of(host, 0)) {
        return halvern_policy::network::format_ip_address(literal->ip());
    }
    while (!host.empty() && host.back() == '.') {
        host.remove_suffix(1);
    }
    return detail::ascii_lower(host);
}

}  // namespace halvern_network_proxy::authority
