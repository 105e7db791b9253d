#pragma once

// The connect path: the only way the gateway reaches the outside.
#include <boost/asio/ip/tcp.hpp>
#include <expected>
#include <memory>

#include "asio_support.hpp"
#include "halvern_network_proxy/authority.hpp"
#include "halvern_network_proxy/gateway.hpp"
#include "streams.hpp"

namespace halvern_network_proxy::connect {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using gateway::GatewayInner;

// A TCP stream to an authorised address of the authority: the name is decided first (no DNS
// for a denied name), then resolved under dns_timeout, checked, and every address authorised
// right before its attempt, all attempts together within connect_timeout.
asio::awaitable<std::expected<std::unique_ptr<streams::UpstreamStream>, GatewayError>>
connect_upstream(std::shared_ptr<const GatewayInner> inner, Authority authority);

// The same, as an Asio socket (for the tunnels and SOCKS5, which relay on Asio's sockets).
asio::awaitable<std::expected<tcp::socket, GatewayError>> connect(
    std::shared_ptr<const GatewayInner> inner, Authority authority);

// The attempts alone, one address after another, each with its share of the time left.
asio::awaitable<std::expected<std::unique_ptr<streams::UpstreamStream>, GatewayError>>
connect_authorized(std::shared_ptr<const GatewayInner> inner, AuthorizedTarget target,
                   Authority authority);

// The share of `remaining` for the attempt with `untried` addresses left, this one included.
halvern_text::Duration attempt_share(halvern_text::Duration remaining, std::size_t untried);

}  // namespace halvern_network_proxy::connect
