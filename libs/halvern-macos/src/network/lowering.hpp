#pragma once

// Lowering of a launch's network policy into its plan.
#include <expected>
#include <functional>
#include <string_view>

#include "halvern_macos/network/error.hpp"
#include "halvern_macos/network/plan.hpp"
#include "halvern_policy/network.hpp"

namespace halvern_macos::network {

// What lowering reads from a prepared request: both sides of the effective network policy, the
// requirement flags that decide the mode, and the effective decision for a socket path.
struct NetworkLoweringInput {
    using Decide = std::function<std::expected<halvern_policy::network::NetworkDecision,
                                               error::MacosNetworkError>(std::string_view)>;

    const halvern_policy::network::NetworkPolicy& requested;
    const halvern_policy::network::NetworkPolicy& ceiling;
    halvern_policy::network::NetworkMode effective_mode;
    // Unix sockets are closed on a side.
    bool local_ipc_isolation;
    // Any restriction at all: domains, local addresses, resolved targets or local IPC.
    bool restricted;
    Decide decide;
};

std::expected<MacosNetworkPlan, error::MacosNetworkError> lower_network(
    const NetworkLoweringInput& input);

}  // namespace halvern_macos::network
