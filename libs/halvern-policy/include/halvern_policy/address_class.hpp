#pragma once

#include "halvern_policy/ip.hpp"

namespace halvern_policy::network {

// True for every address that must not be reached through a public host name: private,
// loopback, link-local, shared, documentation, benchmarking, multicast and reserved blocks, the
// IETF protocol assignments, and the IPv4-embedding IPv6 forms whose IPv4 part is non-public.
bool is_non_public_ip(const IpAddress& address);

// The 2001::/23 block of IETF protocol assignments, minus its globally reachable exceptions.
bool is_non_public_ietf_protocol_assignment(const Ipv6Address& address);

}  // namespace halvern_policy::network
