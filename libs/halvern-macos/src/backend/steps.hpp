#pragma once

// The backend's construction and launch preparation with the platform pieces they use made
// replaceable, so that tests reach the failures no real system gives on demand (no
// generation-bound signalling, a profile build that fails after the gateway started). Internal
// to halvern-macos.
#include <expected>
#include <functional>

#include "halvern_macos/backend/backend.hpp"

namespace halvern_macos::backend {

struct LaunchSteps {
    std::function<std::expected<network::GatewayRuntime, error::MacosNetworkError>(
        halvern_policy_compose::network::EffectiveNetworkPolicy,
        const halvern_network_proxy::config::GatewayConfig&)>
        start_gateway;
    std::function<std::expected<seatbelt::SeatbeltProfile, error::SeatbeltProfileError>(
        const filesystem::MacosFilesystemPlan&, const network::MacosNetworkPlan&)>
        build_profile;

    // The gateway in a network namespace of the launch's own, and the real profile build.
    static LaunchSteps system();
};

struct BackendSteps {
    static std::expected<MacosBackend, MacosBackendError> create(MacosBackendConfig config,
                                                                 bool signalling_available);

    static std::expected<PreparedLaunch, MacosBackendError> prepare_launch(
        const MacosBackend& backend, PreparedBackendRequest&& prepared,
        const HostEnvironment* host_environment, const LaunchSteps& steps);
};

}  // namespace halvern_macos::backend
