#pragma once

#include <expected>

#include "halvern_policy/error.hpp"
#include "halvern_policy/filesystem.hpp"
#include "halvern_policy/network.hpp"

namespace halvern_policy::policy {

// The whole requested boundary of one sandboxed command. A plain value: copies are deep.
struct SandboxPolicy {
    filesystem::FilesystemPolicy filesystem;
    network::NetworkPolicy network;

    // The filesystem checks first, then the external-network test; the first error is returned.
    std::expected<void, PolicyError> validate() const;
    // Both parts normalised, the filesystem first.
    std::expected<SandboxPolicy, PolicyError> normalized() const;
};

}  // namespace halvern_policy::policy

namespace halvern_policy {
using policy::SandboxPolicy;
}
