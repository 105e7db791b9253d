#include "halvern_policy/sandbox_policy.hpp"

namespace halvern_policy::policy {

std::expected<void, PolicyError> SandboxPolicy::validate() const {
    if (auto checked = filesystem.validate(); !checked) {
        return checked;
    }
    // The network check fails only for an external policy holding local settings.
    return network.validate();
}

std::expected<SandboxPolicy, PolicyError> SandboxPolicy::normalized() const {
    auto normalized_filesystem = filesystem.normalized();
    if (!normalized_filesystem) {
        return std::unexpected(std::move(normalized_filesystem).error());
    }
    auto normalized_network = network.normalized();
    if (!normalized_network) {
        return std::unexpected(std::move(normalized_network).error());
    }
    return SandboxPolicy{*std::move(normalized_filesystem), *std::move(normalized_network)};
}

}  // namespace halvern_policy::policy
