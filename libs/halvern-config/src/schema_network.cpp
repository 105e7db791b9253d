/*
 * Describes how the network and local IPC sections map onto the raw model structs. The network
 * record nests the gateway, domain rule and socket rule records, and enums with the same words
 * share keyword templates. The tables are static and built on first use, with fields listed in the
 * order the array form expects. Only shape and type are settled here; limits such as a zero
 * timeout pass through and are refused when the gateway configuration is built.
 */
#include "schema.hpp"

namespace halvern_config::schema {

using reader::field;
using reader::keyword;
using reader::list_of;
using reader::Presence;
using reader::record;

namespace {

const Keywords<RawNetworkMode>& network_modes() {
    static const Keywords<RawNetworkMode> k{{{"disabled", RawNetworkMode::Disabled},
                                             {"enabled", RawNetworkMode::Enabled},
                                             {"external", RawNetworkMode::External}}};
    return k;
}

// Works for an enum that has Disabled, Enabled and Restricted enumerators. Each E gets its own
// static table, so the domain and socket modes share the words but not the type.
template <class E>
const Keywords<E>& disabled_enabled_restricted() {
    static const Keywords<E> k{
        {{"disabled", E::Disabled}, {"enabled", E::Enabled}, {"restricted", E::Restricted}}};
    return k;
}

template <class E>
const Keywords<E>& allow_deny() {
    static const Keywords<E> k{{{"allow", E::Allow}, {"deny", E::Deny}}};
    return k;
}

const Record<RawDomainRule>& domain_rule() {
    static const Record<RawDomainRule> r{
        "RawDomainRule",
        {field("pattern", &RawDomainRule::pattern, reader::read_string, Presence::Required),
         field("access", &RawDomainRule::access, keyword(allow_deny<RawDomainAccess>()),
               Presence::Required)}};
    return r;
}

// The access field uses RawDomainAccess, as domain rules do, so both records draw on the same
// allow_deny instance. In the array form ['/run/a.sock', 'allow'] the first element is the path
// and the second the access.
const Record<RawUnixSocketRule>& unix_socket_rule() {
    static const Record<RawUnixSocketRule> r{
        "RawUnixSocketRule",
        {field("path", &RawUnixSocketRule::path, reader::read_string, Presence::Required),
         field("access", &RawUnixSocketRule::access, keyword(allow_deny<RawDomainAccess>()),
               Presence::Required)}};
    return r;
}

}  // namespace

// Accepts either a number or the word "unlimited". The number is tried first, and its error is
// dropped so that a failure of both forms gives one message. A plain 0 is read as a number here
// and refused later by the gateway builder.
reader::Read<RawRelayByteLimit> read_relay_byte_limit(const reader::Value& value) {
    // Untagged: the reason either form failed is not reported.
    if (auto bytes = reader::read_u64(value))
        return RawRelayByteLimit{*bytes};
    // The match is exact, so "Unlimited" falls through to the error. Testing the kind first keeps
    // the text of a value that isn't a string out of the comparison.
    if (value.is(reader::ValueKind::String) && value.text == "unlimited") {
        return RawRelayByteLimit{RawRelayByteLimitMode::Unlimited};
    }
    // The span is that of the whole value, so the reported location points at the value itself.
    return std::unexpected(reader::ReadError{
        "data did not match any variant of untagged enum RawRelayByteLimit", value.span});
}

// All ten fields may be missing from a table, so { } is a valid gateway whose defaults come from
// the builder, but an array must supply every one in this order.
const Record<RawGatewayConfig>& gateway() {
    using R = RawGatewayConfig;
    constexpr auto all = Presence::RequiredInArray;
    static const Record<R> r{
        "RawGatewayConfig",
        {field("handshake_timeout_ms", &R::handshake_timeout_ms, reader::read_u64, all),
         field("dns_timeout_ms", &R::dns_timeout_ms, reader::read_u64, all),
         field("connect_timeout_ms", &R::connect_timeout_ms, reader::read_u64, all),
         field("response_header_timeout_ms", &R::response_header_timeout_ms, reader::read_u64, all),
         field("relay_idle_timeout_ms", &R::relay_idle_timeout_ms, reader::read_u64, all),
         field("max_concurrent_connections", &R::max_concurrent_connections, reader::read_u64, all),
         field("max_requests_per_connection", &R::max_requests_per_connection, reader::read_u64,
               all),
         field("max_resolved_addresses", &R::max_resolved_addresses, reader::read_u64, all),
         field("http_header_bytes", &R::http_header_bytes, reader::read_u64, all),
         field("relay_byte_limit", &R::relay_byte_limit, read_relay_byte_limit, all)}};
    return r;
}

// The two rule lists leave out the presence argument that the fields before them carry, so they
// follow field()'s default. They come last, so the positions before them don't depend on them.
const Record<RawNetwork>& network() {
    using R = RawNetwork;
    constexpr auto in_array = Presence::RequiredInArray;
    static const Record<R> r{
        "RawNetwork",
        {field("mode", &R::mode, keyword(network_modes()), in_array),
         field("domain_mode", &R::domain_mode,
               keyword(disabled_enabled_restricted<RawDomainMode>()), in_array),
         field("unix_socket_mode", &R::unix_socket_mode,
               keyword(disabled_enabled_restricted<RawUnixSocketMode>()), in_array),
         field("local_network_access", &R::local_network_access,
               keyword(allow_deny<RawLocalNetworkAccess>()), in_array),
         field("gateway", &R::gateway, record(gateway()), in_array),
         field("domains", &R::domains, list_of(record(domain_rule()))),
         field("unix_sockets", &R::unix_sockets, list_of(record(unix_socket_rule())))}};
    return r;
}

const Record<RawLocalIpc>& local_ipc() {
    static const Record<RawLocalIpc> r{
        "RawLocalIpc",
        {field("unix_sockets", &RawLocalIpc::unix_sockets, list_of(reader::read_string)),
         field("named_pipes", &RawLocalIpc::named_pipes, list_of(reader::read_string))}};
    return r;
}

}  // namespace halvern_config::schema
