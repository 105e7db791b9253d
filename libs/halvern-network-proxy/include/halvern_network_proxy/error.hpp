#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "halvern_network_proxy/socket_address.hpp"
#include "halvern_sys/io_error.hpp"

namespace halvern_network_proxy::error {

// Why the gateway cannot serve a policy at all.
enum class UnsupportedNetworkRequirement { DisabledMode, ExternalMode };

const char* display(UnsupportedNetworkRequirement requirement);

// The one error of the network gateway. Inside a connection it decides what the client is sent
// (a SOCKS5 reply code, an HTTP status); none of these texts is ever sent to a client.
class GatewayError {
  public:
    // In this order: the position is used by the SOCKS5 and HTTP reply tables.
    enum class Kind {
        UnsupportedPolicy,
        AuthenticationKeyGeneration,
        ResolverInitialization,
        AuthenticationFailed,
        ConnectionLimitReached,
        HandshakeTimedOut,
        InvalidHttpRequest,
        InvalidHttpResponse,
        InvalidSocksRequest,
        InvalidAuthority,
        DnsTimedOut,
        DnsFailed,
        EmptyDnsResult,
        DnsAddressLimitExceeded,
        ResolvedPortMismatch,
        InvalidResolvedTarget,
        PolicyDenied,
        ExternallyEnforced,
        PolicyEvaluation,
        ConnectFailed,
        ConnectTimedOut,
        ResponseHeaderTimedOut,
        RelayTimedOut,
        RelayByteLimitExceeded,
        Io,
        HttpConnection,
        HttpUpgrade,
        ProtocolTask,
    };

    static GatewayError unsupported_policy(UnsupportedNetworkRequirement requirement);
    static GatewayError authentication_key_generation(halvern_sys::IoError source);
    static GatewayError resolver_initialization(halvern_sys::IoError source);
    static GatewayError authentication_failed() { return GatewayError(Kind::AuthenticationFailed); }
    static GatewayError connection_limit_reached() {
        return GatewayError(Kind::ConnectionLimitReached);
    }
    static GatewayError handshake_timed_out() { return GatewayError(Kind::HandshakeTimedOut); }
    static GatewayError invalid_http_request(std::string reason);
    static GatewayError invalid_http_response(std::string reason);
    static GatewayError invalid_socks_request(std::string reason);
    static GatewayError invalid_authority(std::string authority);
    static GatewayError dns_timed_out(std::string host);
    static GatewayError dns_failed(std::string host, halvern_sys::IoError source);
    static GatewayError empty_dns_result(std::string host);
    static GatewayError dns_address_limit_exceeded(std::string host, std::size_t limit);
    static GatewayError resolved_port_mismatch(std::string host, std::uint16_t expected,
                                               SocketAddress actual);
    // The policy layer's error, by its message.
    static GatewayError invalid_resolved_target(std::string source_message);
    static GatewayError policy_denied(std::string host, std::uint16_t port);
    static GatewayError externally_enforced(std::string host, std::uint16_t port);
    // The composition layer's error, by its message.
    static GatewayError policy_evaluation(std::string source_message);
    static GatewayError connect_failed(std::string host, std::uint16_t port,
                                       halvern_sys::IoError source);
    static GatewayError connect_timed_out(std::string host, std::uint16_t port);
    static GatewayError response_header_timed_out(std::string host, std::uint16_t port);
    static GatewayError relay_timed_out() { return GatewayError(Kind::RelayTimedOut); }
    static GatewayError relay_byte_limit_exceeded(std::uint64_t limit);
    static GatewayError io(halvern_sys::IoError source);
    // The HTTP engine's error, by its message.
    static GatewayError http_connection(std::string source_message);
    static GatewayError http_upgrade(std::string source_message);
    // A task that ended abnormally or was cancelled, by its message.
    static GatewayError protocol_task(std::string source_message);

    Kind kind() const { return kind_; }
    // The variant's position in the table.
    int number() const { return static_cast<int>(kind_); }

    UnsupportedNetworkRequirement requirement() const { return requirement_; }
    // host (DNS and policy variants, connect variants), authority or reason, by variant.
    const std::string& host() const { return text_; }
    const std::string& authority() const { return text_; }
    const std::string& reason() const { return text_; }
    std::uint16_t port() const { return port_; }
    std::uint16_t expected() const { return port_; }
    const SocketAddress& actual() const { return *actual_; }
    std::uint64_t limit() const { return limit_; }

    // The I/O error underneath, for the variants whose source is one.
    const std::optional<halvern_sys::IoError>& io_source() const { return io_source_; }
    // The message of the underlying error; none for variants without a source.
    std::optional<std::string> source_message() const;

    std::string message() const;
    // The variant and its fields by name, for test failures and debugging.
    std::string debug() const;

    bool operator==(const GatewayError&) const = default;

  private:
    explicit GatewayError(Kind kind) : kind_(kind) {}

    Kind kind_;
    UnsupportedNetworkRequirement requirement_ = UnsupportedNetworkRequirement::DisabledMode;
    std::string text_;
    std::uint16_t port_ = 0;
    std::optional<SocketAddress> actual_;
    std::uint64_t limit_ = 0;
    std::optional<halvern_sys::IoError> io_source_;
    std::string source_text_;
};

}  // namespace halvern_network_proxy::error

namespace halvern_network_proxy {
using error::GatewayError;
}
