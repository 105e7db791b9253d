#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "halvern_policy/ip.hpp"

// Host texts (from profiles and from sandboxed clients) reduced to one canonical text, so that
// rules, decisions, the gateway and preflight compare the same thing.
namespace halvern_policy::network {

// The canonical host of a request target: surrounding white space removed, a port (":N" after a
// name or an IPv4 address, "]:N" after a bracketed literal) dropped, then
// `normalize_dns_host_or_ip_literal`. Nothing when the brackets or the port are malformed, or
// when a text with several colons is not an IP literal.
std::optional<std::string> normalize_host(std::string_view text);

// ASCII letters lower-cased, trailing dots removed, and an IP literal's zone normalised.
std::string normalize_dns_host_or_ip_literal(std::string_view text);

// An IP address in a standard textual form, optionally with a zone after "%" or "%25" (the
// URI spelling), as the canonical text of the address (`format_ip_address`) and the zone after a
// plain "%". Every spelling of one address reads the same, so that rules merge, and the request
// and the grants show one text for them. Nothing for any other text.
std::optional<std::string> normalize_ip_literal(std::string_view text);

// The address of an IP literal, ignoring any zone.
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// The zone of an IP literal: the text after its first "%"; empty without one.
std::string_view ip_literal_zone(std::string_view text);

enum class ZoneError : std::uint8_t {
    UnknownInterface,  // no interface has that name or number
    LookupFailed,      // the system could not say (out of descriptors, for instance)
};
std::string_view zone_error_message(ZoneError error);

// The index of the interface a zone selects: a decimal number is an index, any other text an
// interface name, both looked up now in the calling thread's network namespace, where the
// connection to a zoned address is made.
std::expected<std::uint32_t, ZoneError> interface_index(std::string_view zone);

// Whether a canonical pattern text is usable as a domain rule.
bool valid_domain_pattern(std::string_view text);

}  // namespace halvern_policy::network
