#pragma once

// Which header fields cross the gateway: the Host check, hop-by-hop removal and the rebuilt
// Host of a forwarded request.
#include <boost/beast/http/fields.hpp>
#include <boost/optional/optional.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvern_network_proxy/authority.hpp"

namespace halvern_network_proxy::http {

using Fields = boost::beast::http::fields;

// A Beast text (a field's name or value, a request target) as the standard view of its bytes.
inline std::string_view view(boost::beast::string_view value) {
    return {value.data(), value.size()};
}

// Every byte a tab or 0x20-0x7E.
bool is_visible_text(std::string_view value);

std::expected<void, GatewayError> validate_host_header(const Fields& headers,
                                                       const Authority& target);

// The Connection-listed names, lower case, in order; the failure reason when a value is not
// visible text or a piece is not a field name.
std::expected<std::vector<std::string>, std::string> connection_tokens(const Fields& headers);

void remove_hop_by_hop_headers(Fields& headers, const std::vector<std::string>& listed);

std::expected<void, GatewayError> sanitize_request_headers(Fields& headers,
                                                           const Authority& target);
std::expected<void, GatewayError> remove_response_hop_by_hop_headers(Fields& headers);

// The target's path and query, "/" when it has none; none when not buildable.
std::optional<std::string> origin_form(std::string_view absolute_target);

// The authority of an absolute http URI (default port 80).
std::expected<Authority, GatewayError> ordinary_authority(std::string_view target);

// True when the request has no Transfer-Encoding, or its codings (over every field) are the one
// coding "chunked" in a request of HTTP/1.1 or later. Any other coding cannot be framed by the
// gateway, and HTTP/1.0 has none (its framing is faulty then): forwarding the head alone would
// leave the body to be read as the next request. `version` as the parser gives it (11 is 1.1).
bool transfer_coding_is_framable(const Fields& headers, unsigned version);

// The message's length as one Content-Length value. The parser takes a list of equal values
// ("5, 5", or the field twice) as that length; passed on as it came, it makes a strict peer
// refuse the message. Nothing changes for a message without a length, or with it once.
void send_content_length_once(Fields& headers, boost::optional<std::uint64_t> length);

// The first Content-Length must be exactly "0", and no Transfer-Encoding may be present.
std::expected<void, GatewayError> reject_connect_body(const Fields& headers);

}  // namespace halvern_network_proxy::http
