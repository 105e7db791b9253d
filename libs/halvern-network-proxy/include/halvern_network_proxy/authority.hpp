#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "halvern_network_proxy/error.hpp"
#include "halvern_network_proxy/socket_address.hpp"

namespace halvern_network_proxy::authority {

// The destination a client asked for, before any policy decision or resolution. The host is
// kept as written (letter case and trailing dots), without the brackets of an IPv6 literal.
struct Authority {
    std::string host;
    // Never 0.
    std::uint16_t port = 0;

    // A URI authority ("host", "host:port", "[v6]:port"): one host, and a port from 1 to 65535
    // or none (then the default). Brackets hold only an IPv6 literal. Refusals carry the whole
    // text.
    static std::expected<Authority, GatewayError> parse(std::string_view text,
                                                        std::optional<std::uint16_t> default_port);
    static std::expected<Authority, GatewayError> from_host_port(std::string host,
                                                                 std::uint16_t port);

    // A host that is an IP literal: the socket address to connect to, and the host as the
    // policy judges it.
    struct Literal {
        SocketAddress address;
        std::string judged_host;
    };
    // Nothing when the host is a name. An IPv6 literal's zone ("%25" or "%" and the zone) is
    // its scope id: a zoned literal is an address, never a name to resolve. The zone, a name or
    // a number, is looked up now as the interface index it selects in this thread's network
    // namespace, where the connection is made, and the policy judges the host with that index
    // ("fe80::1%2"), so two spellings of one interface are judged alike. A zone that selects no
    // interface (or that cannot be looked up) is an invalid authority.
    std::expected<std::optional<Literal>, GatewayError> literal() const;

    // Whether both name the same host (by canonical text) and the same port.
    bool same_endpoint(const Authority& other) const;

    bool operator==(const Authority&) const = default;
};

// The standard text of an IP literal, otherwise the name without trailing dots in ASCII
// lower case.
std::string canonical_host(std::string_view host);

}  // namespace halvern_network_proxy::authority

namespace halvern_network_proxy {
using authority::Authority;
}
