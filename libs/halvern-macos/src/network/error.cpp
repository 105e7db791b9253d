// The factories and texts of the network error.
#include "halvern_macos/network/error.hpp"

#include <fmt/format.h>

namespace halvern_macos::error {
namespace {

using halvern_policy::network::UnixSocketMode;

std::string_view mode_debug_name(UnixSocketMode mode) {
    switch (mode) {
        case UnixSocketMode::Disabled:
            return "Disabled";
        case UnixSocketMode::Enabled:
            return "Enabled";
        case UnixSocketMode::Restricted:
            return "Restricted";
    }
    return "Disabled";
}

}  // namespace

MacosNetworkError MacosNetworkError::with_io(Kind kind, halvern_sys::IoError source) {
    MacosNetworkError error(kind);
    error.io_source_ = std::move(source);
    return error;
}

MacosNetworkError MacosNetworkError::gateway(halvern_network_proxy::GatewayError source) {
    MacosNetworkError error(Kind::Gateway);
    error.gateway_source_ = std::move(source);
    return error;
}

MacosNetworkError MacosNetworkError::listener(halvern_sys::IoError source) {
    return with_io(Kind::Listener, std::move(source));
}

MacosNetworkError MacosNetworkError::runtime_construction(halvern_sys::IoError source) {
    return with_io(Kind::RuntimeConstruction, std::move(source));
}

MacosNetworkError MacosNetworkError::listener_registration(halvern_sys::IoError source) {
    return with_io(Kind::ListenerRegistration, std::move(source));
}

MacosNetworkError MacosNetworkError::thread_spawn(halvern_sys::IoError source) {
    return with_io(Kind::ThreadSpawn, std::move(source));
}

MacosNetworkError MacosNetworkError::runtime_listener(halvern_sys::IoError source) {
    return with_io(Kind::RuntimeListener, std::move(source));
}

MacosNetworkError MacosNetworkError::startup_timeout(uint128 timeout_ms) {
    MacosNetworkError error(Kind::StartupTimeout);
    error.timeout_ms_ = timeout_ms;
    return error;
}

MacosNetworkError MacosNetworkError::runtime_shutdown_timeout(uint128 timeout_ms) {
    MacosNetworkError error(Kind::RuntimeShutdownTimeout);
    error.timeout_ms_ = timeout_ms;
    return error;
}

std::string MacosNetworkError::message() const {
    const std::string io = io_source_ ? io_source_->message() : std::string();
    switch (kind_) {
        case Kind::BackendContract:
            return contract_ ? contract_->message() : std::string();
        case Kind::ExternalOwnership:
            return "external network ownership is not a local macOS backend mode";
        case Kind::UnixSocketPolicy:
            return fmt::format("macOS pathname Unix-socket policy is not representable: {}",
                               mode_debug_name(mode_));
        case Kind::Gateway:
            return fmt::format("failed to create the per-instance macOS network gateway: {}",
                               gateway_source_ ? gateway_source_->message() : std::string());
        case Kind::Listener:
            return fmt::format("failed to bind the per-instance macOS gateway ingress: {}", io);
        case Kind::RuntimeConstruction:
            return fmt::format("failed to construct the macOS network gateway runtime: {}", io);
        case Kind::ListenerRegistration:
            return fmt::format("failed to register the macOS network gateway listener: {}", io);
        case Kind::ThreadSpawn:
            return fmt::format("failed to start the macOS network gateway thread: {}", io);
        case Kind::RuntimeListener:
            return fmt::format("macOS network gateway listener failed: {}", io);
        case Kind::StartupChannelClosed:
            return "macOS network gateway startup channel closed";
        case Kind::StartupTimeout:
            return fmt::format("macOS network gateway did not report readiness within {} ms",
                               timeout_ms_);
        case Kind::RuntimeStopped:
            return "macOS network gateway stopped unexpectedly";
        case Kind::RuntimeShutdownTimeout:
            return fmt::format("macOS network gateway did not shut down within {} ms", timeout_ms_);
        case Kind::RuntimePanicked:
            return "macOS network gateway runtime panicked";
    }
    return {};
}

}  // namespace halvern_macos::error
