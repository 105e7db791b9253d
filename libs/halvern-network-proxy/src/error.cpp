/*
 * Builds GatewayError values and renders them as text. A compile-time table gives each kind its
 * name and message template, and the factories set the kind plus the fields its texts need.
 * message() fills the template, while debug() prints the name with its labelled fields. An
 * underlying cause is kept either as an IoError or as a plain string, and source_message() hides
 * that difference from both. A new kind therefore needs a table row, a factory and, if it carries
 * more than a source, a case in debug().
 */
#include "halvern_network_proxy/error.hpp"

#include <fmt/format.h>

#include <array>

#include "halvern_sys/kind_text.hpp"
#include "halvern_text/quote.hpp"

namespace halvern_network_proxy::error {

// Supplies the {requirement} part of the message: DisabledMode gives "network gateway cannot
// enforce disabled network mode".
const char* display(UnsupportedNetworkRequirement requirement) {
    switch (requirement) {
        case UnsupportedNetworkRequirement::DisabledMode:
            return "disabled network mode";
        case UnsupportedNetworkRequirement::ExternalMode:
            return "external network enforcement";
    }
    // Reached only by a value outside the enumerators. There is no default case, so compilers that
    // check switches can point out a new enumerator.
    return "";
}

namespace {

using Kind = GatewayError::Kind;

// `text` is the host, the authority or the reason, by kind; `port` the requested port (the
// expected one of ResolvedPortMismatch); `source` the underlying error's message.
constexpr auto kTexts = std::to_array<halvern_sys::KindText<Kind>>({
    {Kind::UnsupportedPolicy, "UnsupportedPolicy", "network gateway cannot enforce {requirement}"},
    {Kind::AuthenticationKeyGeneration, "AuthenticationKeyGeneration",
     "failed to generate gateway ingress authentication key: {source}"},
    {Kind::ResolverInitialization, "ResolverInitialization",
     "failed to initialize the system DNS resolver: {source}"},
    {Kind::AuthenticationFailed, "AuthenticationFailed", "gateway ingress authentication failed"},
    {Kind::ConnectionLimitReached, "ConnectionLimitReached",
     "gateway concurrent connection limit reached"},
    {Kind::HandshakeTimedOut, "HandshakeTimedOut", "gateway handshake timed out"},
    {Kind::InvalidHttpRequest, "InvalidHttpRequest", "invalid HTTP proxy request: {text}"},
    {Kind::InvalidHttpResponse, "InvalidHttpResponse", "invalid upstream HTTP response: {text}"},
    {Kind::InvalidSocksRequest, "InvalidSocksRequest", "invalid SOCKS5 request: {text}"},
    {Kind::InvalidAuthority, "InvalidAuthority", "invalid network authority: {text}"},
    {Kind::DnsTimedOut, "DnsTimedOut", "DNS resolution timed out for {text}"},
    {Kind::DnsFailed, "DnsFailed", "DNS resolution failed for {text}: {source}"},
    {Kind::EmptyDnsResult, "EmptyDnsResult", "DNS returned no addresses for {text}"},
    {Kind::DnsAddressLimitExceeded, "DnsAddressLimitExceeded",
     "DNS returned more than {limit} addresses for {text}"},
    {Kind::ResolvedPortMismatch, "ResolvedPortMismatch",
     "DNS resolver returned {actual} for {text}, but port {port} was requested"},
    {Kind::InvalidResolvedTarget, "InvalidResolvedTarget", "resolved target is invalid: {source}"},
    {Kind::PolicyDenied, "PolicyDenied", "effective network policy denied {text}:{port}"},
    {Kind::ExternallyEnforced, "ExternallyEnforced",
     "effective network policy delegates {text}:{port} to an external owner"},
    {Kind::PolicyEvaluation, "PolicyEvaluation",
     "effective network policy evaluation failed: {source}"},
    {Kind::ConnectFailed, "ConnectFailed",
     "failed to connect to any authorized address for {text}:{port}: {source}"},
    {Kind::ConnectTimedOut, "ConnectTimedOut",
     "authorized connection attempts timed out for {text}:{port}"},
    {Kind::ResponseHeaderTimedOut, "ResponseHeaderTimedOut",
     "upstream HTTP response headers timed out for {text}:{port}"},
    {Kind::RelayTimedOut, "RelayTimedOut", "gateway relay timed out after inactivity"},
    {Kind::RelayByteLimitExceeded, "RelayByteLimitExceeded",
     "gateway relay exceeded its {limit}-byte limit"},
    {Kind::Io, "Io", "gateway stream I/O failed: {source}"},
    {Kind::HttpConnection, "HttpConnection", "HTTP proxy connection failed: {source}"},
    {Kind::HttpUpgrade, "HttpUpgrade", "HTTP CONNECT upgrade failed: {source}"},
    {Kind::ProtocolTask, "ProtocolTask", "gateway protocol task failed: {source}"},
});
// Checks the table at compile time against the placeholder names. They are the same names that
// message() passes to render(), so a new placeholder has to be added in both places.
static_assert(halvern_sys::well_formed(kTexts, {"requirement", "source", "text", "limit", "actual",
                                                "port"}));

}  // namespace

// Stores the enumerator rather than its text, because message() and debug() word it differently.
GatewayError GatewayError::unsupported_policy(UnsupportedNetworkRequirement requirement) {
    GatewayError error(Kind::UnsupportedPolicy);
    error.requirement_ = requirement;
    return error;
}

// The cause stays an IoError here; source_message() turns it into text only when asked.
GatewayError GatewayError::authentication_key_generation(halvern_sys::IoError source) {
    GatewayError error(Kind::AuthenticationKeyGeneration);
    error.io_source_ = std::move(source);
    return error;
}

// Resolver creation fails with a plain reason string, which with_system_resolver wraps in an
// IoError before calling this.
GatewayError GatewayError::resolver_initialization(halvern_sys::IoError source) {
    GatewayError error(Kind::ResolverInitialization);
    error.io_source_ = std::move(source);
    return error;
}

// Defines the factories whose only detail is one string. The template shows it as {text}:
// dns_timed_out("example.com") reads "DNS resolution timed out for example.com".
#define HALVERN_TEXT_VARIANT(function, kind)                \
    GatewayError GatewayError::function(std::string text) { \
        GatewayError error(Kind::kind);                     \
        error.text_ = std::move(text);                      \
        return error;                                       \
    }
// The first three take a reason, invalid_authority takes an authority and the last two take a
// host. debug() labels the string to match, so a kind added here needs its label there.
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
    // Carries both a host and an IoError, so debug() prints this kind in a case of its own instead
    // of the source-only ending.
    GatewayError error(Kind::DnsFailed);
    error.text_ = std::move(host);
    error.io_source_ = std::move(source);
    return error;
}

// The limit is the number of addresses allowed, not the number received: a limit of 16 reads "DNS
// returned more than 16 addresses for" the host.
GatewayError GatewayError::dns_address_limit_exceeded(std::string host, std::size_t limit) {
    GatewayError error(Kind::DnsAddressLimitExceeded);
    error.text_ = std::move(host);
    error.limit_ = limit;
    return error;
}

// The requested port goes into port_ and the resolver's answer into actual_. If 443 was requested
// and the answer carries port 80, the message shows the answer's address first and then "but port
// 443 was requested". debug() dereferences actual_ for this kind, so it must be set here.
GatewayError GatewayError::resolved_port_mismatch(std::string host, std::uint16_t expected,
                                                  SocketAddress actual) {
    GatewayError error(Kind::ResolvedPortMismatch);
    error.text_ = std::move(host);
    error.port_ = expected;
    error.actual_ = actual;
    return error;
}

// The host and port are the requested endpoint, not the address that was tried; what went wrong on
// the way there is told by `source`.
GatewayError GatewayError::connect_failed(std::string host, std::uint16_t port,
                                          halvern_sys::IoError source) {
    GatewayError error(Kind::ConnectFailed);
    error.text_ = std::move(host);
    error.port_ = port;
    error.io_source_ = std::move(source);
    return error;
}

// Shares limit_ with the DNS address limit, but here it counts bytes: 1024 reads "gateway relay
// exceeded its 1024-byte limit".
GatewayError GatewayError::relay_byte_limit_exceeded(std::uint64_t limit) {
    GatewayError error(Kind::RelayByteLimitExceeded);
    error.limit_ = limit;
    return error;
}

// Also carries the end of a cancelled connection task, as an IoError made from ECANCELED.
GatewayError GatewayError::io(halvern_sys::IoError source) {
    GatewayError error(Kind::Io);
    error.io_source_ = std::move(source);
    return error;
}

// An IoError comes first whatever the kind; otherwise the kind decides whether source_text_ means
// anything. The result is empty for kinds without a cause, which lets debug() tell "no source"
// from a source with empty text.
std::optional<std::string> GatewayError::source_message() const {
    if (io_source_) {
        return io_source_->message();
    }
    switch (kind_) {
        // These are the kinds built by HALVERN_SOURCE_VARIANT. One that is missing from this list
        // would lose its cause in both message() and debug().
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

// Passes every field for every kind, with empty text for an absent source or address, and leaves
// the choice to the kind's template. For policy_denied("example.com", 443) the template uses
// {text} and {port} and gives "effective network policy denied example.com:443".
std::string GatewayError::message() const {
    using halvern_sys::field;
    return halvern_sys::render(kTexts, kind_, field("requirement", display(requirement_)),
                               field("source", source_message().value_or("")), field("text", text_),
                               field("limit", limit_),
                               field("actual", actual_ ? to_text(*actual_) : std::string()),
                               field("port", port_));
}

// Gives the form `Name { field: value }`; the doubled braces in the formats are fmt's escape for
// single ones. For example, relay_byte_limit_exceeded(1024) gives `RelayByteLimitExceeded { limit:
// 1024 }`. Free text goes through quote(), numbers are printed bare.
std::string GatewayError::debug() const {
    const std::string name(halvern_sys::text_of(kTexts, kind_).name);
    const auto quoted = [](const std::string& text) { return halvern_text::quote(text); };
    switch (kind_) {
        // Prints the enumerator's own name here, not the phrase from display().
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
        // port_ is labelled `expected` here, unlike in the endpoint kinds below.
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
        // Leaves the kinds that have at most a source; the code after the switch handles them
        // together.
        default:
            break;
    }
    // Kinds that print a source beside other fields have already returned above, so the source is
    // the only field here.
    if (const auto source = source_message()) {
        return fmt::format("{} {{ source: {} }}", name, quoted(*source));
    }
    // No fields at all, so the bare name is the whole text, as for HandshakeTimedOut.
    return name;
}

}  // namespace halvern_network_proxy::error
