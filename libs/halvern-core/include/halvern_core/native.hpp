#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "halvern_backend_api/erased_error.hpp"
#include "halvern_backend_api/execution.hpp"
#include "halvern_macos/backend/config.hpp"

namespace halvern::native {

// Why no sandbox of this platform could be made: the build has no backend for the platform, or
// the backend's construction failed (its error held type-erased and immutable, so the value may
// move between threads).
class NativeSandboxError {
  public:
    enum class Kind : std::uint8_t { Unavailable, Initialization };

    static NativeSandboxError unavailable(std::string platform) {
        return NativeSandboxError(Kind::Unavailable, std::move(platform), std::nullopt);
    }
    template <class Error>
    requires requires(const Error& e) {
        { e.message() } -> std::convertible_to<std::string>;
    }
    static NativeSandboxError initialization(Error inner) {
        return NativeSandboxError(
            Kind::Initialization, {},
            halvern_backend_api::execution::ErasedError::of(std::move(inner)));
    }

    Kind kind() const { return kind_; }
    // The platform text of Unavailable.
    const std::string& platform() const { return platform_; }
    std::string message() const;
    // The construction error when it is of type `Error`, else null.
    template <class Error>
    const Error* inner_as() const {
        return inner_ ? inner_->as<Error>() : nullptr;
    }

  private:
    NativeSandboxError(Kind kind, std::string platform,
                       std::optional<halvern_backend_api::execution::ErasedError> inner)
        : kind_(kind), platform_(std::move(platform)), inner_(std::move(inner)) {}

    Kind kind_;
    std::string platform_;
    std::optional<halvern_backend_api::execution::ErasedError> inner_;
};

// The sandbox of this platform, built from its settings (consumed): the macOS backend, or its
// construction error inside Initialization.
std::expected<std::unique_ptr<halvern_backend_api::execution::DynSandbox>, NativeSandboxError>
native_sandbox_with(halvern_macos::config::MacosBackendConfig config);

}  // namespace halvern::native
