/*
 * Serves one SOCKS5 client: it negotiates a method, reads a CONNECT request, opens the upstream
 * connection, replies, and then relays in both directions. The handshake runs under its own time
 * limit, which ends before the upstream connection is attempted. The client reads the replies in a
 * fixed order, so the method selection precedes the request and the success reply precedes relayed
 * data. Some refusals send a reply code before the error is returned, while others, such as a bad
 * greeting or a failed read, just return the error.
 */
#include "socks5.hpp"

#include <array>

#include "connect.hpp"
#include "halvern_text/utf8.hpp"
#include "relay.hpp"

namespace halvern_network_proxy::socks5 {

namespace {

using Result = std::expected<Authority, GatewayError>;

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kNoAuthentication = 0x00;
constexpr std::uint8_t kNoAcceptableMethod = 0xff;

std::array<std::uint8_t, 10> reply(std::uint8_t code) {
    return {kVersion, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
}

// Writes the reply and then fails with `refusal`, unless the write fails first.
asio::awaitable<std::unexpected<GatewayError>> refuse_with_reply(streams::ByteStream& client,
                                                                 std::uint8_t code,
                                                                 GatewayError refusal) {
    // Kept in a local so that the bytes stay valid in the coroutine's frame while the write is
    // suspended.
    const auto bytes = reply(code);
    if (auto sent = co_await streams::write_all(client, asio::buffer(bytes)); !sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    co_return std::unexpected(std::move(refusal));
}

}  // namespace

// Picks the SOCKS5 reply code for a failed connect: 4 is host unreachable, 2 not allowed by the
// rules, 5 connection refused, 6 TTL expired, and 1 a general failure for the remaining kinds.
std::uint8_t reply_code_for(const GatewayError& error) {
    using Kind = GatewayError::Kind;
    switch (error.kind()) {
        case Kind::DnsTimedOut:
        case Kind::DnsFailed:
        case Kind::EmptyDnsResult:
        case Kind::DnsAddressLimitExceeded:
            return 4;
        case Kind::PolicyDenied:
        case Kind::ExternallyEnforced:
            return 2;
        case Kind::ConnectFailed:
            return 5;
        case Kind::ConnectTimedOut:
            return 6;
        default:
            return 1;
    }
}

asio::awaitable<Result> negotiate_and_read_request(streams::ByteStream& client) {
    // Used in turn for the greeting, the method list and the domain name. The last two have a
    // one-byte length, so 255 bytes always suffice.
    std::array<std::uint8_t, 255> bytes{};
    if (auto read = co_await streams::read_exact(client, bytes.data(), 2); !read) {
        co_return std::unexpected(std::move(read.error()));
    }
    if (bytes[0] != kVersion || bytes[1] == 0) {
        co_return std::unexpected(GatewayError::invalid_socks_request("invalid greeting"));
    }
    // Must be copied out before the next read, which overwrites `bytes` from its start.
    const std::size_t method_count = bytes[1];
    if (auto read = co_await streams::read_exact(client, bytes.data(), method_count); !read) {
        co_return std::unexpected(std::move(read.error()));
    }
    // The search stops at method_count: the rest of the array is zero-filled, and a zero there
    // would look like an offer of no authentication.
    const bool no_authentication_offered =
        std::find(bytes.begin(), bytes.begin() + static_cast<long>(method_count),
                  kNoAuthentication) != bytes.begin() + static_cast<long>(method_count);
    const std::array<std::uint8_t, 2> selection = {
        kVersion, no_authentication_offered ? kNoAuthentication : kNoAcceptableMethod};
    if (auto sent = co_await streams::write_all(client, asio::buffer(selection)); !sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    // The client has been sent 0xff by now, so it learns that none of its methods was accepted
    // before the error is returned.
    if (!no_authentication_offered) {
        co_return std::unexpected(
            GatewayError::invalid_socks_request("no supported authentication method"));
    }

    std::array<std::uint8_t, 4> header{};
    if (auto read = co_await streams::read_exact(client, header.data(), header.size()); !read) {
        co_return std::unexpected(std::move(read.error()));
    }
    if (header[0] != kVersion || header[2] != 0) {
        co_return co_await refuse_with_reply(
            client, 1, GatewayError::invalid_socks_request("invalid SOCKS5 request header"));
    }
    // Command 1 is CONNECT; any other gets code 7, command not supported.
    if (header[1] != 1) {
        co_return co_await refuse_with_reply(
            client, 7, GatewayError::invalid_socks_request("only SOCKS5 CONNECT is supported"));
    }
    std::string host;
    // The address type decides how many bytes follow: 4 for IPv4, 16 for IPv6, or a length byte
    // and that many bytes for a domain. The first two become text, so all three reach Authority as
    // a host string.
    switch (header[3]) {
        case 1: {
            Ipv4Address address;
            if (auto read = co_await streams::read_exact(client, address.octets.data(), 4); !read) {
                co_return std::unexpected(std::move(read.error()));
            }
            host = halvern_policy::network::format_ipv4_address(address);
            break;
        }
        case 4: {
            Ipv6Address address;
            if (auto read = co_await streams::read_exact(client, address.octets.data(), 16);
                !read) {
                co_return std::unexpected(std::move(read.error()));
            }
            host = halvern_policy::network::format_ipv6_address(address);
            break;
        }
        case 3: {
            std::uint8_t length = 0;
            if (auto read = co_await streams::read_exact(client, &length, 1); !read) {
                co_return std::unexpected(std::move(read.error()));
            }
            // This and the UTF-8 check below return an error without sending a reply.
            if (length == 0) {
                co_return std::unexpected(GatewayError::invalid_socks_request("empty domain"));
            }
            if (auto read = co_await streams::read_exact(client, bytes.data(), length); !read) {
                co_return std::unexpected(std::move(read.error()));
            }
            host.assign(bytes.begin(), bytes.begin() + length);
            if (!halvern_text::is_valid_utf8(host)) {
                co_return std::unexpected(
                    GatewayError::invalid_socks_request("domain is not UTF-8"));
            }
            break;
        }
        default:
            co_return co_await refuse_with_reply(
                client, 8, GatewayError::invalid_socks_request("unsupported address type"));
    }
    std::array<std::uint8_t, 2> port_bytes{};
    if (auto read = co_await streams::read_exact(client, port_bytes.data(), 2); !read) {
        co_return std::unexpected(std::move(read.error()));
    }
    // The port arrives high byte first: 0x01 0xBB gives 1 * 256 + 187 = 443.
    const auto port = static_cast<std::uint16_t>((port_bytes[0] << 8) | port_bytes[1]);
    auto authority = Authority::from_host_port(std::move(host), port);
    if (!authority) {
        co_return std::unexpected(
            co_await refuse_with_reply(client, 1, std::move(authority.error())));
    }
    co_return std::move(*authority);
}

asio::awaitable<std::expected<void, GatewayError>> serve(
    std::shared_ptr<const gateway::GatewayInner> inner, streams::BufferedIngress& client) {
    streams::IngressByteStream client_stream(client);
    // Optional because the result is assigned inside the block below but used after it.
    std::optional<Result> negotiated;
    bool timed_out = false;
    {
        const auto executor = co_await asio::this_coro::executor;
        // When the limit fires it cancels the client stream, which is what makes a pending
        // negotiation step return. The block confines the guard to the handshake, so it cannot
        // cancel the stream during connect or relay.
        detail::LimitGuard limit(executor, detail::Deadline::after(inner->config.handshake_timeout),
                                 [&client_stream] { client_stream.cancel(); });
        negotiated = co_await negotiate_and_read_request(client_stream);
        timed_out = limit.fired();
    }
    // Checked before the result: a read cancelled by the limit fails with an I/O error, and the
    // caller should see the timeout instead. A negotiation that completed just as the limit fired
    // is reported as timed out too.
    if (timed_out) {
        co_return std::unexpected(GatewayError::handshake_timed_out());
    }
    if (!*negotiated) {
        co_return std::unexpected(std::move(negotiated->error()));
    }

    auto upstream = co_await connect::connect(inner, std::move(**negotiated));
    if (!upstream) {
        // Worked out in its own statement because the next one moves the error away.
        const std::uint8_t code = reply_code_for(upstream.error());
        co_return co_await refuse_with_reply(client_stream, code, std::move(upstream.error()));
    }
    // Sent only once the upstream connection exists, and in full before the relay starts, so
    // upstream bytes cannot get ahead of the reply.
    const auto success = reply(0);
    if (auto sent = co_await streams::write_all(client_stream, asio::buffer(success)); !sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    // Wraps `upstream` from this frame. Awaiting the relay here, rather than handing it off, keeps
    // both streams alive until it has ended.
    streams::TcpByteStream upstream_stream(*upstream);
    co_return co_await relay::copy_bidirectional(client_stream, upstream_stream,
                                                 inner->config.relay_idle_timeout,
                                                 inner->config.relay_byte_limit);
}

}  // namespace halvern_network_proxy::socks5
