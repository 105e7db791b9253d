#pragma once

// One ingress connection from its first byte to its end.
#include <expected>
#include <memory>

#include "halvern_network_proxy/gateway.hpp"
#include "streams.hpp"

namespace halvern_network_proxy::gateway {

namespace asio = boost::asio;

// Permit, preamble, first byte, then SOCKS5 (0x05) or HTTP (anything else). The stream is
// closed when the call ends; the permit is released on every way out.
asio::awaitable<std::expected<void, GatewayError>> serve_connection(
    std::shared_ptr<const GatewayInner> inner, streams::IngressSocket stream);

}  // namespace halvern_network_proxy::gateway
