#include "halvern_network_proxy/error.hpp"

#include <fmt/format.h>

#include <array>

#include "halvern_text/quote.hpp"

namespace halvern_network_proxy::error {

const char* display(UnsupportedNetworkRequirement requirement) {
    switch (requirement) {
        case UnsupportedNetworkRequirement::DisabledMode:
            return "disabled network mode";
        case UnsupportedNetworkRequirement::ExternalMode:
            return "external network enforcement";
    }
    return "";
}

namespace {

constexpr std::array<const char*, 28> kVariantNames = {
    "UnsupportedPolicy",
    "AuthenticationKeyGeneration",
    "ResolverInitialization",
    "AuthenticationFailed",
    "ConnectionLimitReached",
    "HandshakeTimedOut",
    "InvalidHttpRequest",
    "InvalidHttpResponse",
    "InvalidSocksRequest",
    "InvalidAuthority",
    "DnsTimedOut",
    "DnsFailed",
    "EmptyDnsResult",
    "DnsAddressLimitExceeded",
    "ResolvedPortMismatch",
    "InvalidResolvedTarget",
    "PolicyDenied",
    "ExternallyEnforced",
    "PolicyEvaluation",
    "ConnectFailed",
    "ConnectTimedOut",
    "ResponseHeaderTimedOut",
    "RelayTimedOut",
    "RelayByteLimitExceeded",
    "Io",
    "HttpConnection",
    "HttpUpgrade",
    "ProtocolTask",
};

}  // namespace

GatewayError GatewayError::unsupported_policy(UnsupportedNetworkRequirement requirement) {
    GatewayError error(Kind::UnsupportedPolicy);
    error.requirement_ = requirement;
    return error;
}

GatewayError GatewayError::authentication_key_generation(halvern_sys::IoError source) {
    GatewayError error(Kind::AuthenticationKeyGeneration);
    error.io_source_ = std::move(source);
    return error;
}

GatewayError GatewayError::resolver_initialization(halvern_sys::IoError source) {
    GatewayError error(Kind::ResolverInitialization);
    error.io_source_ = std::move(source);
    return error;
}

#define HALVERN_TEXT_VARIANT(function, kind)                \
    GatewayError GatewayError::function(std::string text) { \
        GatewayError error(Kind::kind);                     \
        error.text_ = std::move(text);                      \
        return error;                                       \
    }
HALVERN_TEXT_VARIANT(invalid_http_request, InvalidHttpRequest)
HALVERN_TEXT_VARIANT(invalid_http_response, InvalidHttpResponse)
HALVERN_TEXT_VARIANT(invalid_socks_request, InvalidSocksRequest)
HALVERN_TEXT_VARIANT(invalid_authority, InvalidAuthority)
HALVERN_TEXT_VARIANT(dns_timed_out, DnsTimedOut)
HALVERN_TEXT_VARIANT(empty_dns_result, EmptyDnsResult)
#undef HALVERN_TEXT_VARIANT

#define HALVERN_SOURCE_VARIANT(function, kind)                        \
    GatewayError GatewayError::function(std::string source_message) { \
        GatewayError error(Kind::kind);                               \
        error.source_text_ = std::move(source_message);               \
        return error;                                                 \
    }
HALVERN_SOURCE_VARIANT(invalid_resolved_target, InvalidResolvedTarget)
HALVERN_SOURCE_VARIANT(policy_evaluation, PolicyEvaluation)
HALVERN_SOURCE_VARIANT(http_connection, HttpConnection)
HALVERN_SOURCE_VARIANT(http_upgrade, HttpUpgrade)
HALVERN_SOURCE_VARIANT(protocol_task, ProtocolTask)
#undef HALVERN_SOURCE_VARIANT

#define HALVERN_ENDPOINT_VARIANT(function, kind)                                \
    GatewayError GatewayError::function(std::string host, std::uint16_t port) { \
        GatewayError error(Kind::kind);                                         \
        error.text_ = std::move(host);                                          \
        error.port_ = port;                                                     \
        return error;                                                           \
    }
HALVERN_ENDPOINT_VARIANT(policy_denied, PolicyDenied)
HALVERN_ENDPOINT_VARIANT(externally_enforced, ExternallyEnforced)
HALVERN_ENDPOINT_VARIANT(connect_timed_out, ConnectTimedOut)
HALVERN_ENDPOINT_VARIANT(response_header_timed_out, ResponseHeaderTimedOut)
#undef HALVERN_ENDPOINT_VARIANT

GatewayError GatewayError::dns_failed(std::string host, halvern_sys::IoError source) {
    GatewayError error(Kind::DnsFailed);
    error.text_ = std::move(host);
    error.io_source_ = std::move(source);
    return error;
}

GatewayError GatewayError::dns_address_limit_exceeded(std::string host, std::size_t limit) {
    GatewayError error(Kind::DnsAddressLimitExceeded);
    error.text_ = std::move(host);
    error.limit_ = limit;
    return error;
}

GatewayError GatewayError::resolved_port_mismatch(std::string host, std::uint16_t expected,
                                                  SocketAddress actual) {
    GatewayError error(Kind::ResolvedPortMismatch);
    error.text_ = std::move(host);
    error.port_ = expected;
    error.actual_ = actual;
    return error;
}

GatewayError GatewayError::connect_failed(std::string host, std::uint16_t port,
                                          halvern_sys::IoError source) {
    GatewayError error(Kind::ConnectFailed);
    error.text_ = std::move(host);
    error.port_ = port;
    error.io_source_ = std::move(source);
    return error;
}

GatewayError GatewayError::relay_byte_limit_exceeded(std::uint64_t limit) {
    GatewayError error(Kind::RelayByteLimitExceeded);
    error.limit_ = limit;
    return error;
}

GatewayError GatewayError::io(halvern_sys::IoError source) {
    GatewayError error(Kind::Io);
    error.io_source_ = std::move(source);
    return error;
}

std::optional<std::string> GatewayError::source_message() const {
    if (io_source_) {
        return io_source_->message();
    }
    switch (kind_) {
        case Kind::InvalidResolvedTarget:
        case Kind::PolicyEvaluation:
        case Kind::HttpConnection:
        case Kind::HttpUpgrade:
        case Kind::ProtocolTask:
            return source_text_;
        default:
            return std::nullopt;
    }
}

std::string GatewayError::message() const {
    const std::string source = source_message().value_or("");
    switch (kind_) {
        case Kind::UnsupportedPolicy:
            return fmt::format("network gateway cannot enforce {}", display(requirement_));
        case Kind::AuthenticationKeyGeneration:
            return fmt::format("failed to generate gateway ingress authentication key: {}", source);
        case Kind::ResolverInitialization:
            return fmt::format("failed to initialize the system DNS resolver: {}", source);
        case Kind::AuthenticationFailed:
            return "gateway ingress authentication failed";
        case Kind::ConnectionLimitReached:
            return "gateway concurrent connection limit reached";
        case Kind::HandshakeTimedOut:
            return "gateway handshake timed out";
        case Kind::InvalidHttpRequest:
            return fmt::format("invalid HTTP proxy request: {}", text_);
        case Kind::InvalidHttpResponse:
            return fmt::format("invalid upstream HTTP response: {}", text_);
        case Kind::InvalidSocksRequest:
            return fmt::format("invalid SOCKS5 request: {}", text_);
        case Kind::InvalidAuthority:
            return fmt::format("invalid network authority: {}", text_);
        case Kind::DnsTimedOut:
            return fmt::format("DNS resolution timed out for {}", text_);
        case Kind::DnsFailed:
            return fmt::format("DNS resolution failed for {}: {}", text_, source);
        case Kind::EmptyDnsResult:
            return fmt::format("DNS returned no addresses for {}", text_);
        case Kind::DnsAddressLimitExceeded:
            return fmt::format("DNS returned more than {} addresses for {}", limit_, text_);
        case Kind::ResolvedPortMismatch:
            return fmt::format("DNS resolver returned {} for {}, but port {} was requested",
                               to_text(*actual_), text_, port_);
        case Kind::InvalidResolvedTarget:
            return fmt::format("resolved target is invalid: {}", source);
        case Kind::PolicyDenied:
            return fmt::format("effective network policy denied {}:{}", text_, port_);
        case Kind::ExternallyEnforced:
            return fmt::format("effective network policy delegates {}:{} to an external owner",
                               text_, port_);
        case Kind::PolicyEvaluation:
            return fmt::format("effective network policy evaluation failed: {}", source);
        case Kind::ConnectFailed:
            return fmt::format("failed to connect to any authorized address for {}:{}: {}", text_,
                               port_, source);
        case Kind::ConnectTimedOut:
            return fmt::format("authorized connection attempts timed out for {}:{}", text_, port_);
        case Kind::ResponseHeaderTimedOut:
            return fmt::format("upstream HTTP response headers timed out for {}:{}", text_, port_);
        case Kind::RelayTimedOut:
            return "gateway relay timed out after inactivity";
        case Kind::RelayByteLimitExceeded:
            return fmt::format("gateway relay exceeded its {}-byte limit", limit_);
        case Kind::Io:
            return fmt::format("gateway stream I/O failed: {}", source);
        case Kind::HttpConnection:
            return fmt::format("HTTP proxy connection failed: {}", source);
        case Kind::HttpUpgrade:
            return fmt::format("HTTP CONNECT upgrade failed: {}", source);
        case Kind::ProtocolTask:
            return fmt::format("gateway protocol task failed: {}", source);
    }
    return {};
}

std::string GatewayError::debug() const {
    const std::string name = kVariantNames[static_cast<std::size_t>(kind_)];
    const auto quoted = [](const std::string& text) { return halvern_text::quote(text); };
    switch (kind_) {
        case Kind::UnsupportedPolicy:
            return fmt::format("{} {{ requirement: {} }}", name,
                               requirement_ == UnsupportedNetworkRequirement::DisabledMode
                                   ? "DisabledMode"
                                   : "ExternalMode");
        case Kind::InvalidHttpRequest:
        case Kind::InvalidHttpResponse:
        case Kind::InvalidSocksRequest:
            return fmt::format("{} {{ reason: {} }}", name, quoted(text_));
        case Kind::InvalidAuthority:
            return fmt::format("{} {{ authority: {} }}", name, quoted(text_));
        case Kind::DnsTimedOut:
        case Kind::EmptyDnsResult:
            return fmt::format("{} {{ host: {} }}", name, quoted(text_));
        case Kind::DnsFailed:
            return fmt::format("{} {{ host: {}, source: {} }}", name, quoted(text_),
                               quoted(source_message().value_or("")));
        case Kind::DnsAddressLimitExceeded:
            return fmt::format("{} {{ host: {}, limit: {} }}", name, quoted(text_), limit_);
        case Kind::ResolvedPortMismatch:
            return fmt::format("{} {{ host: {}, expected: {}, actual: {} }}", name, quoted(text_),
                               port_, to_text(*actual_));
        case Kind::PolicyDenied:
        case Kind::ExternallyEnforced:
        case Kind::ConnectTimedOut:
        case Kind::ResponseHeaderTimedOut:
            return fmt::format("{} {{ host: {}, port: {} }}", name, quoted(text_), port_);
        case Kind::ConnectFailed:
            return fmt::format("{} {{ host: {}, port: {}, source: {} }}", name, quoted(text_),
                               port_, quoted(source_message().value_or("")));
        case Kind::RelayByteLimitExceeded:
            return fmt::format("{} {{ limit: {} }}", name, limit_);
        default:
            break;
    }
    if (const auto source = source_message()) {
        return fmt::format("{} {{ source: {} }}", name, quoted(*source));
    }
    return name;
}

}  // namespace halvern_network_proxy::error
