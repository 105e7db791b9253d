#pragma once

// The network plan of one launch: its mode and its Unix sockets.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "halvern_backend_api/backend.hpp"
#include "halvern_backend_api/request.hpp"
#include "halvern_macos/network/error.hpp"

namespace halvern_macos::network {

// The pathname Unix sockets the command may bind and connect to.
struct MacosUnixSocketPlan {
    // Canonical where they exist, unique by path key and sorted by it.
    std::vector<std::string> paths;
    // Every Unix socket is allowed; `paths` is then empty.
    bool allow_all = false;
};

// Whether the command gets no network, the whole network, or only its gateway's loopback port.
struct MacosNetworkPlan {
    enum class Mode { Disabled, Unrestricted, Proxied };

    Mode mode = Mode::Disabled;
    // Proxied only: absent when lowered, set once the gateway listens.
    std::optional<std::uint16_t> ingress_port;
    MacosUnixSocketPlan unix_sockets;

    // Lowers the prepared request's network policy, as read by `backend`.
    static std::expected<MacosNetworkPlan, error::MacosNetworkError> lower(
        const halvern_backend_api::model::SandboxBackend& backend,
        const halvern_backend_api::model::PreparedBackendRequest& prepared);
};

}  // namespace halvern_macos::network
