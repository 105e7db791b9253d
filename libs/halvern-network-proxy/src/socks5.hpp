#pragma once

// SOCKS5 CONNECT without authentication.
#include <expected>
#include <memory>

#include "halvern_network_proxy/authority.hpp"
#include "halvern_network_proxy/gateway.hpp"
#include "streams.hpp"

namespace halvern_network_proxy::socks5 {

namespace asio = boost::asio;

// The reply code for a failed connect.
std::uint8_t reply_code_for(const GatewayError& error);

// Greeting, method selection and request; writes the refusals of the request checks itself.
asio::awaitable<std::expected<Authority, GatewayError>> negotiate_and_read_request(
    streams::ByteStream& client);

// One SOCKS5 session on the buffered ingress stream, to the end of its relay.
asio::awaitable<std::expected<void, GatewayError>> serve(
    std::shared_ptr<const gateway::GatewayInner> inner, streams::BufferedIngress& client);

}  // namespace halvern_network_proxy::socks5
