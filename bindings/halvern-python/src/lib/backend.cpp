#include "backend.hpp"

namespace halvern_python {

// The macOS backend factory is not part of this build yet: until it is, a runtime carries no
// backend, and nothing in the module launches.
std::expected<std::shared_ptr<const halvern_backend_api::execution::DynSandbox>, Failure>
native_backend(const std::string& /*native_directory*/,
               const halvern_network_proxy::config::GatewayConfig& /*gateway*/) {
    return std::shared_ptr<const halvern_backend_api::execution::DynSandbox>();
}

}  // namespace halvern_python
