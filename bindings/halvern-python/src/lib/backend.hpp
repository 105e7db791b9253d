#pragma once

// The one place where a runtime gets its platform sandbox.

#include <expected>
#include <memory>
#include <string>

#include "errors.hpp"
#include "halvern_backend_api/execution.hpp"
#include "halvern_network_proxy/config.hpp"

namespace halvern_python {

// The macOS backend of a runtime: its helper and its Seatbelt executable from the native
// resource directory, its gateway settings from the profile. Runs without the interpreter lock.
// Every refusal is an initialization failure with the settings' or the factory's text.
std::expected<std::shared_ptr<const halvern_backend_api::execution::DynSandbox>, Failure>
native_backend(const std::string& native_directory,
               const halvern_network_proxy::config::GatewayConfig& gateway);

}  // namespace halvern_python
