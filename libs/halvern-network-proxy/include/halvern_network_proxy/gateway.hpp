#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "halvern_network_proxy/config.hpp"
#include "halvern_network_proxy/error.hpp"
#include "halvern_network_proxy/ingress_stream.hpp"
#include "halvern_network_proxy/network_authorizer.hpp"
#include "halvern_network_proxy/resolver.hpp"
#include "halvern_policy_compose/network.hpp"

// The host's event loop, named here without the I/O library's headers.
namespace boost::asio {
class io_context;
}

namespace halvern_network_proxy::authentication {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kPreambleBytes = 37;

// True when both keys are equal; every byte pair is looked at, whatever differs first.
bool constant_time_equal(const std::array<std::uint8_t, kKeyBytes>& a,
                         const std::array<std::uint8_t, kKeyBytes>& b);

// The secret that every ingress stream must start with. Never printed, logged or stored.
class GatewayIngressKey {
  public:
    // 32 bytes from the operating system's entropy source, or its error number.
    static std::expected<GatewayIngressKey, int> generate();
    static GatewayIngressKey from_bytes(const std::array<std::uint8_t, kKeyBytes>& bytes) {
        return GatewayIngressKey(bytes);
    }

    // "HVNP", the version byte 1 and the key.
    std::array<std::uint8_t, kPreambleBytes> preamble() const;

    // Whether 37 received bytes are this key's preamble: the magic and version as one unit,
    // then the key in constant time.
    bool matches(const std::array<std::uint8_t, kPreambleBytes>& received) const;

  private:
    explicit GatewayIngressKey(const std::array<std::uint8_t, kKeyBytes>& bytes) : bytes_(bytes) {}

    std::array<std::uint8_t, kKeyBytes> bytes_;
};

}  // namespace halvern_network_proxy::authentication

namespace halvern_network_proxy::gateway {

using authentication::GatewayIngressKey;
using config::GatewayConfig;

// Counts the connections being served. Permits are only ever taken without waiting.
class ConnectionPermits {
  public:
    class Permit {
      public:
        Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Permit& operator=(Permit&&) = delete;
        ~Permit() {
            if (owner_ != nullptr) {
                owner_->release();
            }
        }

      private:
        friend class ConnectionPermits;
        explicit Permit(std::shared_ptr<ConnectionPermits> owner) : owner_(std::move(owner)) {}
        std::shared_ptr<ConnectionPermits> owner_;
    };

    explicit ConnectionPermits(std::size_t permits) : available_(permits) {}

    // A permit, or none when all are taken.
    static std::optional<Permit> try_acquire(const std::shared_ptr<ConnectionPermits>& permits);
    std::size_t available() const { return available_; }

  private:
    void release() { ++available_; }
    std::size_t available_;
};

// The state shared by every connection of one gateway; never changed after construction.
struct GatewayInner {
    std::shared_ptr<resolver::NetworkResolver> resolver;
    std::shared_ptr<const NetworkAuthorizer> policy;
    GatewayConfig config;
    std::shared_ptr<ConnectionPermits> connection_permits;
    GatewayIngressKey ingress_key;
};

struct ConnectionServingState;

// The serving of one connection, started by `NetworkGateway::serve_connection`. Copies share it.
class ConnectionServing {
  public:
    explicit ConnectionServing(std::shared_ptr<ConnectionServingState> state)
        : state_(std::move(state)) {}

    // Ends the serving as a cancelled task ends: the permit is released, the stream and any
    // upstream connection are closed, and the completion still runs (with the error of the
    // step that was cut short). Nothing happens once it has ended. Call on the event loop.
    void cancel() const;
    // Whether the completion has run.
    bool finished() const;

  private:
    std::shared_ptr<ConnectionServingState> state_;
};

using ConnectionDone = std::move_only_function<void(std::expected<void, GatewayError>)>;

// One per-sandbox egress gateway: a shared handle to its immutable state. It owns no socket and
// no thread; its host accepts clients and hands each stream to the serving code.
class NetworkGateway {
  public:
    // The system resolver from the given DNS configuration source, then the mode check, the
    // key and the permits, in that order; the first failure is returned.
    static std::expected<NetworkGateway, GatewayError> with_system_resolver(
        std::shared_ptr<const NetworkAuthorizer> policy, const GatewayConfig& config,
        const resolver::DnsConfigurationSource& dns_source = {});

    // The launch sandbox's effective network policy (taken over).
    static std::expected<NetworkGateway, GatewayError> with_system_resolver(
        halvern_policy_compose::network::EffectiveNetworkPolicy policy, const GatewayConfig& config,
        const resolver::DnsConfigurationSource& dns_source = {});

    // The same with a resolver of the caller's (tests inject one).
    static std::expected<NetworkGateway, GatewayError> with_resolver(
        std::shared_ptr<resolver::NetworkResolver> resolver,
        std::shared_ptr<const NetworkAuthorizer> policy, const GatewayConfig& config);

    // Serves one ingress stream (taken over) from its first byte to its end, as a task on the
    // host's event loop: permit, preamble, then SOCKS5 or HTTP. `done` gets the result on the
    // loop; the stream is closed by then. Call on the loop's thread.
    ConnectionServing serve_connection(boost::asio::io_context& loop,
                                       std::unique_ptr<IngressStream> stream,
                                       ConnectionDone done) const;

    GatewayIngressKey ingress_key() const { return inner_->ingress_key; }
    const std::shared_ptr<const GatewayInner>& inner() const { return inner_; }

  private:
    explicit NetworkGateway(std::shared_ptr<const GatewayInner> inner) : inner_(std::move(inner)) {}

    std::shared_ptr<const GatewayInner> inner_;
};

}  // namespace halvern_network_proxy::gateway

namespace halvern_network_proxy {
using gateway::NetworkGateway;
}
