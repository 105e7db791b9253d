#pragma once

// The HTTP/1 proxy session: absolute-form forwarding and CONNECT tunnels.
#include <expected>
#include <memory>
#include <string>

#include "halvern_network_proxy/gateway.hpp"
#include "streams.hpp"

namespace halvern_network_proxy::http {

namespace asio = boost::asio;

struct ErrorReply {
    unsigned status;
    const char* text;
};

// The gateway's own reply for an error: a total table over every variant.
ErrorReply response_for_error(const GatewayError& error);

// The bytes of an own reply: the status line, the framing, "connection: close" when asked, and
// the text.
std::string error_response(unsigned status, std::string_view text, bool close);

// Serves HTTP/1 requests on the buffered ingress stream until the client or an error ends the
// connection, or the armed idle watchdog fires.
asio::awaitable<std::expected<void, GatewayError>> serve(
    std::shared_ptr<const gateway::GatewayInner> inner, streams::BufferedIngress& ingress);

}  // namespace halvern_network_proxy::http
