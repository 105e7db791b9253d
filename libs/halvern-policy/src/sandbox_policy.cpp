#include "halvern_policy/sandbox_policy.hpp"

#include "halvern_sys/try.hpp"

namespace halvern_policy::policy {

std::expected<void, PolicyError> SandboxPolicy::validate() const {
    if (auto checked = filesystem.validate(); !checked) {
        return checked;
    }
    // The network check fails only for an external policy holding local settings.
    return network.validate();
}

std::expected<SandboxPolicy, PolicyError> SandboxPolicy::normalized() const {
    auto normalized_filesystem = HALVERN_TRY(filesystem.normalized());
    auto normalized_network = HALVERN_TRY(network.normalized());
    return SandboxPolicy{std::move(normalized_filesystem), std::move(normalized_network)};
}

}  // namespace halvern_policy::policy
