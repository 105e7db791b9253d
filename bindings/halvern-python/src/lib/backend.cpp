/*
 * Turns a native resource directory and gateway settings into a shared sandbox backend: a default
 * configuration is passed through two fallible path setters, receives the gateway, and is then
 * consumed by the factory.
 */
#include "backend.hpp"

#include <halvern_sys/try.hpp>

#include "halvern_core/native.hpp"
#include "halvern_macos/backend/config.hpp"
#include "halvern_path/join.hpp"
#include "native_resources.hpp"

namespace halvern_python {

std::expected<std::shared_ptr<const halvern_backend_api::execution::DynSandbox>, Failure>
native_backend(const std::string& native_directory,
               const halvern_network_proxy::config::GatewayConfig& gateway) {
    using halvern_macos::config::MacosBackendConfig;
    auto config = MacosBackendConfig::with_helper_executable(
        MacosBackendConfig(),
        halvern_path::join_keeping_absolute(native_directory, helper_file_name));
    // Skipped when the helper path was refused, so the check below reports whichever of the two
    // settings failed first.
    if (config) {
        // This host has no /usr/bin/sandbox-exec: the stand-in shipped beside the helper applies
        // the profile instead.
        config = MacosBackendConfig::with_seatbelt_executable(
            std::move(*config),
            halvern_path::join_keeping_absolute(native_directory, seatbelt_file_name));
    }
    if (!config) {
        return std::unexpected(initialization_failure(config.error().message()));
    }
    // Set only after both path steps have passed, and before the configuration is moved into the
    // factory.
    config->gateway = gateway;
    auto backend = HALVERN_TRY(halvern::native::native_sandbox_with(std::move(*config)),
                               failure_of(ErrorClass::Initialization));
    return std::shared_ptr<const halvern_backend_api::execution::DynSandbox>(std::move(backend));
}

}  // namespace halvern_python
