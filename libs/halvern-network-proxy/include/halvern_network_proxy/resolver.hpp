#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "halvern_network_proxy/socket_address.hpp"
#include "halvern_sys/io_error.hpp"

namespace boost::asio {
class io_context;
}

namespace halvern_network_proxy::resolver {

using ResolveResult = std::expected<std::vector<SocketAddress>, halvern_sys::IoError>;
using ResolveHandler = std::move_only_function<void(ResolveResult)>;
// Whether a name may be asked for: the gateway's policy, judging each name that a lookup would
// send to a name server.
using NameJudge = std::function<bool(std::string_view name)>;

// An outstanding lookup. Destroying it abandons the lookup: its handler then never runs.
class ResolveOperation {
  public:
    virtual ~ResolveOperation() = default;
};

// Resolves host names for the gateway's connect path. Tests inject their own.
class NetworkResolver {
  public:
    virtual ~NetworkResolver() = default;

    // Starts looking up `host` and pairs every address with `port`. Every name the lookup would
    // query, those its search list makes of `host` included, is put to `may_ask` first, and one
    // it refuses is never queried: the names resolved are names the policy judged. The handler
    // runs once, on `context`, never from inside this call, unless the returned operation is
    // destroyed first.
    virtual std::unique_ptr<ResolveOperation> resolve(boost::asio::io_context& context,
                                                      std::string host, std::uint16_t port,
                                                      NameJudge may_ask,
                                                      ResolveHandler handler) = 0;
};

// Where the system's DNS configuration is read from. Tests point these at files of their own,
// and at a responder on a port of their own.
struct DnsConfigurationSource {
    std::string resolv_conf_path = "/etc/resolv.conf";
    std::string hosts_path = "/etc/hosts";
    std::uint16_t nameserver_port = 53;
};

struct HostsEntry {
    std::string name;
    SocketAddress address;
};

// The system's DNS configuration, read once per gateway.
struct DnsConfiguration {
    std::vector<SocketAddress> nameservers;
    std::vector<std::string> search_domains;
    // Names (primary and aliases) with their addresses, in file order.
    std::vector<HostsEntry> hosts;

    // An error text when a file cannot be read, there is no name server, or a name server is
    // not an IP address. A missing hosts file is an empty table.
    static std::expected<DnsConfiguration, std::string> read(const DnsConfigurationSource& source);
};

// A DNS stub resolver (c-ares) configured from the system's name servers and search domains,
// answering IP literals and names of the hosts file without a query. The search list is applied
// here, not by c-ares, so that each name it makes is judged before it is asked for; c-ares is
// given one fully qualified name at a time.
class SystemResolver final : public NetworkResolver {
  public:
    // The resolver's own error text on failure.
    static std::expected<std::shared_ptr<SystemResolver>, std::string> create(
        const DnsConfigurationSource& source = {});

    std::unique_ptr<ResolveOperation> resolve(boost::asio::io_context& context, std::string host,
                                              std::uint16_t port, NameJudge may_ask,
                                              ResolveHandler handler) override;

    const DnsConfiguration& configuration() const { return configuration_; }

    explicit SystemResolver(DnsConfiguration configuration)
        : configuration_(std::move(configuration)) {}

  private:
    DnsConfiguration configuration_;
};

}  // namespace halvern_network_proxy::resolver
