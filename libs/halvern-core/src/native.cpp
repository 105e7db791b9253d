#include "halvern_core/native.hpp"

#include <fmt/format.h>

#include "halvern_macos/backend/backend.hpp"

namespace halvern::native {

std::string NativeSandboxError::message() const {
    switch (kind_) {
        case Kind::Unavailable:
            return fmt::format("no native Halvern backend is available for {}", platform_);
        case Kind::Initialization:
            return fmt::format("native sandbox initialization failed: {}", inner_->message());
    }
    return {};
}

std::expected<std::unique_ptr<halvern_backend_api::execution::DynSandbox>, NativeSandboxError>
native_sandbox_with(halvern_macos::config::MacosBackendConfig config) {
    auto backend = halvern_macos::backend::MacosBackend::create(std::move(config));
    if (!backend) {
        return std::unexpected(NativeSandboxError::initialization(std::move(backend.error())));
    }
    return std::make_unique<halvern_macos::backend::MacosBackend>(std::move(*backend));
}

}  // namespace halvern::native
