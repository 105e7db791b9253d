/*
 * Brings host texts into one comparable form, resolves the zone of an IP literal to a network
 * interface, and checks the syntax of domain patterns. normalize_host() strips the outer white
 * space, the brackets and the port, then passes the rest to normalize_dns_host_or_ip_literal(),
 * which folds the case and rewrites IP addresses through normalize_ip_literal(). The functions
 * keep no state, and failures come back as empty optionals, false or a ZoneError.
 */
#include "halvern_policy/host.hpp"

#include <net/if.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "host_text.hpp"

namespace halvern_policy::network {

namespace {

using detail::contains;

// A decimal port of at most 65535; leading zeros are allowed, a leading "+" only where
// `allow_plus` says so.
bool valid_port(std::string_view port, bool allow_plus) {
    if (allow_plus && !port.empty() && port.front() == '+') {
        port.remove_prefix(1);
    }
    if (port.empty()) {
        return false;
    }
    unsigned value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checking after each digit keeps the value from overflowing however long the text is;
        // "00080" passes as 80.
        if (value > 65535) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Returns nothing for an unclosed bracket, a bad port or several colons that form no IP address.
// "Example.COM.:8080" becomes "example.com", and the port is checked but not returned.
std::optional<std::string> normalize_host(std::string_view text) {
    text = detail::trim_white_space(text);
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        // A bracketed IP literal may carry a port; any other bracketed text is judged as a
        // whole below, like a text without brackets.
        if (const std::optional<std::string> literal =
                normalize_ip_literal(text.substr(1, close - 1))) {
            const std::string_view rest = text.substr(close + 1);
            // After the bracket there may be nothing or a colon with a port; "[::1]:" fails
            // because its port is empty.
            if (!rest.empty() && (rest.front() != ':' || !valid_port(rest.substr(1), true))) {
                return std::nullopt;
            }
            return normalize_dns_host_or_ip_literal(*literal);
        }
    }
    const auto colons = std::count(text.begin(), text.end(), ':');
    // An IPv6 address has at least two colons, so a single one can only separate a port.
    if (colons == 1) {
        const std::size_t colon = text.find(':');
        if (!valid_port(text.substr(colon + 1), false)) {
            return std::nullopt;
        }
        text = text.substr(0, colon);
    } else if (colons > 1) {
        // Without brackets a port cannot be told from the last group of an address, so the whole
        // text has to be an IP literal.
        const std::optional<std::string> literal = normalize_ip_literal(text);
        if (!literal) {
            return std::nullopt;
        }
        return normalize_dns_host_or_ip_literal(*literal);
    }
    return normalize_dns_host_or_ip_literal(text);
}

// Does not fail: a text that is no IP address comes back lower-cased and without trailing dots.
// The dots go first, so "127.0.0.1." is still recognized as an address.
std::string normalize_dns_host_or_ip_literal(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    while (!out.empty() && out.back() == '.') {
        out.pop_back();
    }
    if (std::optional<std::string> literal = normalize_ip_literal(out)) {
        return std::move(*literal);
    }
    return out;
}

// The address part is parsed and formatted anew, which gives different spellings of one address
// the same text; the zone is copied unchanged. "fe80::1%25eth0" becomes "fe80::1%eth0", whereas
// splitting at "%" first would give the zone "25eth0".
std::optional<std::string> normalize_ip_literal(std::string_view text) {
    if (const std::optional<IpAddress> address = parse_ip_address(text)) {
        return format_ip_address(*address);
    }
    // "%25" first: it is how a zone is written inside a URI.
    for (const std::string_view separator : {std::string_view("%25"), std::string_view("%")}) {
        const std::size_t at = text.find(separator);
        if (at == std::string_view::npos) {
            continue;
        }
        if (const std::optional<IpAddress> address = parse_ip_address(text.substr(0, at))) {
            std::string literal = format_ip_address(*address);
            literal += '%';
            literal += text.substr(at + separator.size());
            return literal;
        }
    }
    return std::nullopt;
}

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
    return parse_ip_address(text.substr(0, text.find('%')));
}

// Expects the zone after a plain "%", as normalize_ip_literal() writes it. The result points into
// `text` and is empty when there is no zone.
std::string_view ip_literal_zone(std::string_view text) {
    const std::size_t percent = text.find('%');
    return percent == std::string_view::npos ? std::string_view() : text.substr(percent + 1);
}

std::string_view zone_error_message(ZoneError error) {
    switch (error) {
        case ZoneError::UnknownInterface:
            return "no such network interface";
        case ZoneError::LookupFailed:
            return "network interface lookup failed";
    }
    return "network interface lookup failed";
}

// Accepts an interface number or name. A zone made up wholly of digits is taken as a number; one
// that is only partly digits, or too large for 32 bits, is looked up as a name.
std::expected<std::uint32_t, ZoneError> interface_index(std::string_view zone) {
    // A name the kernel could not hold, or one that a C string would cut short, names nothing.
    if (zone.empty() || zone.size() >= IF_NAMESIZE || zone.find('\0') != std::string_view::npos) {
        return std::unexpected(ZoneError::UnknownInterface);
    }
    // Reads errno, so it has to run directly after the failed lookup.
    const auto failure = [] {
        return std::unexpected(errno == ENODEV || errno == ENXIO ? ZoneError::UnknownInterface
                                                                 : ZoneError::LookupFailed);
    };
    std::uint32_t number = 0;
    const auto [end, parse_error] = std::from_chars(zone.data(), zone.data() + zone.size(), number);
    if (parse_error == std::errc() && end == zone.data() + zone.size()) {
        std::array<char, IF_NAMESIZE> name{};
        // The lookup only proves that the index exists; the name is discarded. Index 0 never
        // denotes an interface, so it is refused without a system call, and errno is not consulted
        // for it.
        if (number == 0 || ::if_indextoname(number, name.data()) == nullptr) {
            return number == 0 ? std::unexpected(ZoneError::UnknownInterface) : failure();
        }
        return number;
    }
    // The view need not end in a NUL, so the C call gets a copy.
    const unsigned index = ::if_nametoindex(std::string(zone).c_str());
    if (index == 0) {
        return failure();
    }
    return index;
}

// Accepts "*" alone, a text with a colon if it is an IP literal, or dot-separated labels after at
// most one leading "*." or "**.".
bool valid_domain_pattern(std::string_view text) {
    if (text == "*") {
        return true;
    }
    if (contains(text, ":") || contains(text, "%")) {
        if (contains(text, "*") || contains(text, "?")) {
            return false;
        }
        return !contains(text, ":") || normalize_ip_literal(text).has_value();
    }
    if (text.starts_with("**.")) {
        text.remove_prefix(3);
    } else if (text.starts_with("*.")) {
        text.remove_prefix(2);
    }
    if (text.empty()) {
        return false;
    }
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view label = text.substr(0, dot);
        // An empty label also covers doubled and trailing dots: "a..b" and "example.com." are both
        // refused.
        if (label.empty() || detail::contains_white_space_or_control(label) ||
            contains(label, "@")) {
            return false;
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        text.remove_prefix(dot + 1);
    }
}

}  // namespace halvern_policy::network
