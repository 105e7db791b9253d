/*
 * Constructs the macOS backend and hands it out behind the DynSandbox pointer, so callers do not
 * depend on the concrete type. When construction fails, the backend's error is wrapped in a
 * NativeSandboxError, whose message() later puts the wrapped text into its template.
 */
#include "halvern_core/native.hpp"

#include "halvern_macos/backend/backend.hpp"
#include "halvern_sys/kind_text.hpp"
#include "halvern_sys/try.hpp"

namespace halvern::native {

namespace {

using Kind = NativeSandboxError::Kind;

// The backend's construction error's message is the {cause}.
constexpr auto kTexts = std::to_array<halvern_sys::KindText<Kind>>({
    {Kind::Unavailable, "Unavailable", "no native Halvern backend is available for {platform}"},
    {Kind::Initialization, "Initialization", "native sandbox initialization failed: {cause}"},
});
static_assert(halvern_sys::well_formed(kTexts, {"platform", "cause"}));

}  // namespace

std::string NativeSandboxError::message() const {
    using halvern_sys::field;
    // inner_ can be null; the cause is then empty text, and the pointer is not dereferenced.
    return halvern_sys::render(kTexts, kind_, field("platform", platform_),
                               field("cause", inner_ ? inner_->message() : std::string()));
}

std::expected<std::unique_ptr<halvern_backend_api::execution::DynSandbox>, NativeSandboxError>
native_sandbox_with(halvern_macos::config::MacosBackendConfig config) {
    auto backend = HALVERN_TRY(
        halvern_macos::backend::MacosBackend::create(std::move(config)),
        [](auto error) { return NativeSandboxError::initialization(std::move(error)); });
    // The backend arrives as a plain value and is moved to the heap.
    return std::make_unique<halvern_macos::backend::MacosBackend>(std::move(backend));
}

}  // namespace halvern::native
