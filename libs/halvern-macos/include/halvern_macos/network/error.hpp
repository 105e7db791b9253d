#pragma once

// The error of lowering a network policy or running its gateway.
#include <optional>
#include <string>

#include "halvern_backend_api/contract_error.hpp"
#include "halvern_network_proxy/error.hpp"
#include "halvern_policy/network.hpp"
#include "halvern_sys/io_error.hpp"

namespace halvern_macos::error {

__extension__ typedef unsigned __int128 uint128;

// Why the network policy of a launch could not be lowered, or its gateway not run.
class MacosNetworkError {
  public:
    enum class Kind {
        BackendContract,
        ExternalOwnership,
        UnixSocketPolicy,
        Gateway,
        Listener,
        RuntimeConstruction,
        ListenerRegistration,
        ThreadSpawn,
        RuntimeListener,
        StartupChannelClosed,
        StartupTimeout,
        RuntimeStopped,
        RuntimeShutdownTimeout,
        RuntimePanicked,
    };

    static MacosNetworkError backend_contract(
        halvern_backend_api::model::BackendContractError error) {
        MacosNetworkError wrapped(Kind::BackendContract);
        wrapped.contract_ = std::move(error);
        return wrapped;
    }
    static MacosNetworkError external_ownership() {
        return MacosNetworkError(Kind::ExternalOwnership);
    }
    static MacosNetworkError unix_socket_policy(halvern_policy::network::UnixSocketMode mode) {
        MacosNetworkError error(Kind::UnixSocketPolicy);
        error.mode_ = mode;
        return error;
    }

    static MacosNetworkError gateway(halvern_network_proxy::GatewayError source);
    static MacosNetworkError listener(halvern_sys::IoError source);
    static MacosNetworkError runtime_construction(halvern_sys::IoError source);
    static MacosNetworkError listener_registration(halvern_sys::IoError source);
    static MacosNetworkError thread_spawn(halvern_sys::IoError source);
    static MacosNetworkError runtime_listener(halvern_sys::IoError source);
    static MacosNetworkError startup_channel_closed() {
        return MacosNetworkError(Kind::StartupChannelClosed);
    }
    static MacosNetworkError startup_timeout(uint128 timeout_ms);
    static MacosNetworkError runtime_stopped() { return MacosNetworkError(Kind::RuntimeStopped); }
    static MacosNetworkError runtime_shutdown_timeout(uint128 timeout_ms);
    static MacosNetworkError runtime_panicked() { return MacosNetworkError(Kind::RuntimePanicked); }

    Kind kind() const { return kind_; }
    // The gateway's error of Gateway.
    const std::optional<halvern_network_proxy::GatewayError>& gateway_source() const {
        return gateway_source_;
    }
    // The I/O error of Listener, RuntimeConstruction, ListenerRegistration, ThreadSpawn and
    // RuntimeListener.
    const std::optional<halvern_sys::IoError>& io_source() const { return io_source_; }
    // The bound of StartupTimeout and RuntimeShutdownTimeout.
    uint128 timeout_ms() const { return timeout_ms_; }
    // The Unix-socket mode of UnixSocketPolicy.
    halvern_policy::network::UnixSocketMode mode() const { return mode_; }

    // The contract error of BackendContract, whose message and cause are this error's own.
    const halvern_backend_api::model::BackendContractError* backend_contract() const {
        return contract_ ? &*contract_ : nullptr;
    }

    std::string message() const;

  private:
    explicit MacosNetworkError(Kind kind) : kind_(kind) {}
    static MacosNetworkError with_io(Kind kind, halvern_sys::IoError source);

    Kind kind_;
    halvern_policy::network::UnixSocketMode mode_ =
        halvern_policy::network::UnixSocketMode::Disabled;
    std::optional<halvern_network_proxy::GatewayError> gateway_source_;
    std::optional<halvern_sys::IoError> io_source_;
    uint128 timeout_ms_ = 0;
    std::optional<halvern_backend_api::model::BackendContractError> contract_;
};

}  // namespace halvern_macos::error
