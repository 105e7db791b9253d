#pragma once

// The gateway of a proxied launch, run on a thread of its own.
#include <cstdint>
#include <expected>
#include <memory>

#include "halvern_macos/network/error.hpp"
#include "halvern_network_proxy/config.hpp"
#include "halvern_network_proxy/resolver.hpp"
#include "halvern_policy_compose/network.hpp"
#include "halvern_sys/unique_fd.hpp"

namespace halvern_macos::network {

using error::MacosNetworkError;

// The gateway thread with what it ended with; opaque outside the runtime.
struct GatewayThread;
// The sending end of the one-shot stop signal; dropping it also stops the thread.
class GatewayStopSender;

// Joins a gateway thread whenever it ends and discards how it ended, an abnormal end included.
class GatewayThreadRecovery {
  public:
    explicit GatewayThreadRecovery(std::shared_ptr<GatewayThread> thread)
        : thread_(std::move(thread)) {}
    void join();

  private:
    std::shared_ptr<GatewayThread> thread_;
};

// Hands a gateway thread that missed a bound to a detached thread that joins it; when that
// thread cannot be started, the gateway thread is left detached.
void retain_gateway_thread(std::shared_ptr<GatewayThread> thread);

// The per-launch network gateway of a proxied launch: a loopback listener, the thread that
// serves it, and the reservation (a close-on-exec duplicate of the listener) that the launch
// hands to the helper.
class GatewayRuntime {
  public:
    // Builds the gateway for the launch sandbox's effective network policy, binds the
    // listener in the calling thread's network namespace, starts the gateway thread and waits
    // up to 10 s for it to report ready. The DNS settings are the system's unless a source is
    // given.
    static std::expected<GatewayRuntime, MacosNetworkError> start(
        halvern_policy_compose::network::EffectiveNetworkPolicy policy,
        const halvern_network_proxy::config::GatewayConfig& config,
        const halvern_network_proxy::resolver::DnsConfigurationSource& dns_source = {});
    // The same with the listener bound inside a network namespace made for this gateway alone,
    // holding only an up loopback interface: only a process that enters that namespace (through
    // the reservation) can connect, while the gateway's own connections leave from the caller's
    // namespace. Without the privilege to make the namespace the start fails with Listener;
    // there is no fallback to the caller's namespace.
    static std::expected<GatewayRuntime, MacosNetworkError> start_private(
        halvern_policy_compose::network::EffectiveNetworkPolicy policy,
        const halvern_network_proxy::config::GatewayConfig& config,
        const halvern_network_proxy::resolver::DnsConfigurationSource& dns_source = {});

    GatewayRuntime(GatewayRuntime&&) noexcept;
    GatewayRuntime& operator=(GatewayRuntime&&) = delete;
    // Shuts down; a thread that does not stop in time is handed to the recovery thread.
    ~GatewayRuntime();

    // Success while the thread runs; once it has ended, how it ended, reported exactly once.
    std::expected<void, MacosNetworkError> check_health();
    // Stops the thread and joins it within 5 s; after a time-out the thread is kept and a
    // later call waits again.
    std::expected<void, MacosNetworkError> shutdown();

    std::uint16_t port() const { return port_; }
    int reservation() const { return reservation_.get(); }

  private:
    friend struct GatewayRuntimeParts;
    GatewayRuntime(std::unique_ptr<GatewayStopSender> stop_signal,
                   std::shared_ptr<GatewayThread> thread, halvern_sys::UniqueFd reservation,
                   std::uint16_t port);

    std::unique_ptr<GatewayStopSender> stop_signal_;
    std::shared_ptr<GatewayThread> thread_;
    halvern_sys::UniqueFd reservation_;
    std::uint16_t port_ = 0;
};

}  // namespace halvern_macos::network
