// HTTP request and response heads as the gateway parses them, then its header rules: the
// target's authority, the Host check, hop-by-hop removal and the CONNECT body rule for a
// request; hop-by-hop removal for a response. The first byte chooses which head the rest is.

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "halvern_network_proxy/authority.hpp"
#include "halvern_network_proxy/config.hpp"
#include "http_message.hpp"
#include "http_rules.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace http = halvern_network_proxy::http;

// Feeds the head to the parser as the session does; whether a whole head was read.
template <bool isRequest>
bool parse_head(bhttp::parser<isRequest, bhttp::buffer_body>& parser, std::string_view bytes) {
    http::internal::apply_limits(
        parser, halvern_network_proxy::config::GatewayConfig::defaults().http_header_bytes);
    while (!bytes.empty() && !parser.is_header_done()) {
        http::error_code error;
        const std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), error);
        if (error && error != bhttp::error::need_more)
            return false;
        if (used == 0)
            return false;
        bytes.remove_prefix(used);
    }
    return parser.is_header_done();
}

void request(std::string_view bytes) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    if (!parse_head(parser, bytes))
        return;
    auto& head = parser.get();
    const std::string_view target = http::view(head.target());
    (void)http::connection_tokens(head.base());
    if (head.method() == bhttp::verb::connect) {
        (void)http::reject_connect_body(head.base());
        (void)halvern_network_proxy::Authority::parse(target, std::nullopt);
        return;
    }
    const auto authority = http::ordinary_authority(target);
    if (!authority)
        return;
    (void)http::validate_host_header(head.base(), *authority);
    (void)http::origin_form(target);
    http::Fields fields = head.base();
    if (const auto sanitized = http::sanitize_request_headers(fields, *authority); !sanitized)
        (void)sanitized.error().message();
}

void response(std::string_view bytes) {
    bhttp::response_parser<bhttp::buffer_body> parser;
    if (!parse_head(parser, bytes))
        return;
    http::Fields fields = parser.get().base();
    if (const auto removed = http::remove_response_hop_by_hop_headers(fields); !removed)
        (void)removed.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view head(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        response(head);
    else
        request(head);
    return 0;
}
