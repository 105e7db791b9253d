/*
 * Decides what of an HTTP/1 message's head may cross the gateway, and rewrites the caller's header
 * fields in place. For an ordinary request the session calls ordinary_authority,
 * validate_host_header, sanitize_request_headers, send_content_length_once and origin_form, in
 * that order; a CONNECT goes through reject_connect_body instead. The clean-up may erase Host or
 * Content-Length when Connection names them, so both are written after it. A response takes the
 * same clean-up without the Host step. The functions share no mutable state, and a refusal comes
 * back as a value that the session can turn into a reply.
 */
#include "http_rules.hpp"

#include <array>

#include "ascii.hpp"

namespace halvern_network_proxy::http {

namespace {

bool is_token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The result points into the caller's text and must not outlive it; a piece of blanks alone comes
// back empty.
std::string_view trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Erased whether or not Connection lists them. Transfer-Encoding goes even when the body stays
// chunked, because the session writes that line itself for the framing it chooses.
constexpr std::array<const char*, 9> kHopByHop = {
    "connection", "keep-alive",         "proxy-connection",    "te", "trailer", "transfer-encoding",
    "upgrade",    "proxy-authenticate", "proxy-authorization",
};

}  // namespace

bool is_visible_text(std::string_view value) {
    for (const char raw : value) {
        const auto c = static_cast<unsigned char>(raw);
        if (c != '\t' && (c < 0x20 || c > 0x7e)) {
            return false;
        }
    }
    return true;
}

std::expected<void, GatewayError> validate_host_header(const Fields& headers,
                                                       const Authority& target) {
    const auto [first, last] = headers.equal_range(boost::beast::http::field::host);
    if (first == last) {
        return std::unexpected(GatewayError::invalid_http_request(
            "ordinary proxy request is missing its Host header"));
    }
    if (std::next(first) != last) {
        return std::unexpected(GatewayError::invalid_http_request(
            "ordinary proxy request contains multiple Host headers"));
    }
    const std::string_view value = view(first->value());
    if (!is_visible_text(value)) {
        return std::unexpected(GatewayError::invalid_http_request(
            "ordinary proxy request has an invalid Host header"));
    }
    auto host = Authority::parse(value, 80);
    if (!host) {
        return std::unexpected(std::move(host.error()));
    }
    if (!host->same_endpoint(target)) {
        return std::unexpected(GatewayError::invalid_http_request(
            "Host header does not match the absolute request target"));
    }
    return {};
}

// Returns owned strings, not views: the caller goes on to erase the Connection fields the names
// were read from.
std::expected<std::vector<std::string>, std::string> connection_tokens(const Fields& headers) {
    const auto [first, last] = headers.equal_range(boost::beast::http::field::connection);
    // All values are checked before any is split, so a bad byte in a later field is reported ahead
    // of an invalid name in an earlier one.
    for (auto it = first; it != last; ++it) {
        if (!is_visible_text(view(it->value()))) {
            return std::unexpected("Connection header contains non-ASCII data");
        }
    }
    std::vector<std::string> names;
    for (auto it = first; it != last; ++it) {
        std::string_view value = view(it->value());
        for (;;) {
            const auto comma = value.find(',');
            // Without a comma, npos makes substr take the whole rest. "close, X-Foo" gives
            // "close", then "x-foo"; "a,,b" or an empty value gives an empty piece and is refused.
            const std::string_view piece = trim(value.substr(0, comma));
            const bool valid =
                !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) {
                    return is_token_char(static_cast<unsigned char>(c));
                });
            if (!valid) {
                return std::unexpected("Connection header contains an invalid field name");
            }
            names.push_back(detail::ascii_lower(piece));
            if (comma == std::string_view::npos) {
                break;
            }
            value.remove_prefix(comma + 1);
        }
    }
    return names;
}

// Beast matches names without regard to case and erases every field of a name; a name that is
// absent or listed twice does no harm.
void remove_hop_by_hop_headers(Fields& headers, const std::vector<std::string>& listed) {
    for (const auto& name : listed) {
        headers.erase(name);
    }
    for (const char* name : kHopByHop) {
        headers.erase(name);
    }
}

std::expected<void, GatewayError> sanitize_request_headers(Fields& headers,
                                                           const Authority& target) {
    // The names must be read before the removal, which erases Connection itself. A failure here
    // leaves the headers untouched, while one further down leaves them already stripped.
    auto listed = connection_tokens(headers);
    if (!listed) {
        return std::unexpected(GatewayError::invalid_http_request(listed.error()));
    }
    remove_hop_by_hop_headers(headers, *listed);
    // An IPv6 host is held without brackets, and its colons would blur into the port: "::1" with
    // port 8080 becomes "[::1]:8080", with port 80 just "[::1]".
    std::string host =
        target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    if (target.port != 80) {
        host += ":" + std::to_string(target.port);
    }
    for (const char raw : host) {
        // The unsigned cast matters where char is signed: a byte from 0x80 up would be negative
        // and refused as a control character. Here such bytes pass, unlike in is_visible_text.
        const auto c = static_cast<unsigned char>(raw);
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return std::unexpected(GatewayError::invalid_http_request(
                "authority cannot be represented as a Host header"));
        }
    }
    headers.set(boost::beast::http::field::host, host);
    return {};
}

// The same removal as for requests, but a bad Connection value counts as the origin's fault, which
// the session answers with 502 instead of 400.
std::expected<void, GatewayError> remove_response_hop_by_hop_headers(Fields& headers) {
    auto listed = connection_tokens(headers);
    if (!listed) {
        return std::unexpected(GatewayError::invalid_http_response(listed.error()));
    }
    remove_hop_by_hop_headers(headers, *listed);
    return {};
}

namespace {

// What an absolute http URI begins with, in any case; the authority follows it.
constexpr std::string_view kHttpScheme = "http://";

bool starts_with_http_scheme(std::string_view target) {
    return target.size() >= kHttpScheme.size() &&
           detail::ascii_lower(target.substr(0, kHttpScheme.size())) == kHttpScheme;
}

}  // namespace

std::expected<Authority, GatewayError> ordinary_authority(std::string_view target) {
    if (!starts_with_http_scheme(target)) {
        return std::unexpected(GatewayError::invalid_http_request(
            "ordinary proxy requests require an absolute http URI"));
    }
    const std::string_view rest = target.substr(kHttpScheme.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty()) {
        return std::unexpected(
            GatewayError::invalid_http_request("absolute URI is missing an authority"));
    }
    return Authority::parse(authority, 80);
}

// Call this only with a target ordinary_authority has accepted: the scheme is skipped unchecked,
// and substr throws on a target shorter than it.
std::optional<std::string> origin_form(std::string_view absolute_target) {
    std::string_view rest = absolute_target.substr(kHttpScheme.size());
    const auto end_of_authority = rest.find_first_of("/?#");
    if (end_of_authority == std::string_view::npos) {
        return std::string("/");
    }
    rest.remove_prefix(end_of_authority);
    // A fragment is never sent.
    rest = rest.substr(0, rest.find('#'));
    std::string result =
        rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
    // The result goes into the request line as it is, where a space or line break would end the
    // target early.
    for (const char raw : result) {
        const auto c = static_cast<unsigned char>(raw);
        if (c <= 0x20 || c == 0x7f) {
            return std::nullopt;
        }
    }
    return result;
}

bool transfer_coding_is_framable(const Fields& headers, unsigned version) {
    const auto [first, last] = headers.equal_range(boost::beast::http::field::transfer_encoding);
    if (first != last && version < 11) {
        return false;
    }
    std::size_t codings = 0;
    bool chunked = false;
    for (auto it = first; it != last; ++it) {
        std::string_view value = view(it->value());
        for (;;) {
            const auto comma = value.find(',');
            const std::string_view piece = trim(value.substr(0, comma));
            if (!piece.empty()) {
                ++codings;
                // Holds the answer for the latest coding alone, which is enough because the result
                // also demands a count of one.
                chunked = detail::ascii_lower(piece) == "chunked";
            }
            if (comma == std::string_view::npos) {
                break;
            }
            value.remove_prefix(comma + 1);
        }
    }
    // "gzip, chunked" counts two and fails; "chunked," counts one, as empty pieces are skipped; a
    // field with an empty value counts none and fails.
    return first == last || (codings == 1 && chunked);
}

void send_content_length_once(Fields& headers, boost::optional<std::uint64_t> length) {
    if (!length) {
        return;
    }
    const std::string text = std::to_string(*length);
    const auto [first, last] = headers.equal_range(boost::beast::http::field::content_length);
    // The text is compared, so "5, 5" differs from "5" and is replaced. A length the clean-up
    // erased is put back the same way.
    if (first != last && std::next(first) == last && view(first->value()) == text) {
        return;
    }
    headers.set(boost::beast::http::field::content_length, text);
}

std::expected<void, GatewayError> reject_connect_body(const Fields& headers) {
    const auto length = headers.find(boost::beast::http::field::content_length);
    // Compares text, not a number: "00" counts as a body. The session asks before it connects, so
    // a refused CONNECT opens no upstream connection.
    const bool has_length_body = length != headers.end() && view(length->value()) != "0";
    if (has_length_body || headers.count(boost::beast::http::field::transfer_encoding) > 0) {
        return std::unexpected(
            GatewayError::invalid_http_request("CONNECT request bodies are not supported"));
    }
    return {};
}

}  // namespace halvern_network_proxy::http
