#pragma once

#include <concepts>
#include <expected>
#include <memory>

#include "halvern_backend_api/backend.hpp"
#include "halvern_backend_api/child.hpp"
#include "halvern_backend_api/execution_error.hpp"
#include "halvern_backend_api/host_environment.hpp"
#include "halvern_backend_api/request.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_backend_api::execution {

using model::BackendRequest;
using model::PathResolutionContext;
using model::PreparedBackendRequest;

// A backend used with its concrete type: it names its child and error types, prepares a request
// and spawns a prepared one. Both run on shared, read-only backends. A spawn reads the host
// environment from the snapshot it is given, or from the process environment when given none.
template <class Backend>
concept Sandbox = std::derived_from<Backend, model::SandboxBackend> &&
    BackendChild<typename Backend::Child> &&
    requires(const Backend& backend, const BackendRequest& request,
             const PathResolutionContext& runtime, PreparedBackendRequest&& prepared,
             const HostEnvironment* host_environment) {
    typename Backend::Error;
    {
        backend.prepare(request, runtime)
        } -> std::same_as<std::expected<PreparedBackendRequest, typename Backend::Error>>;
    {
        backend.spawn(std::move(prepared), host_environment)
        } -> std::same_as<std::expected<typename Backend::Child, typename Backend::Error>>;
    {std::declval<const typename Backend::Error&>().message()};
};

// A backend as a caller holds it without knowing its type. `host_environment` is the snapshot
// of the host environment the command may inherit from; null reads the process environment
// once for this launch.
class DynSandbox : public model::SandboxBackend {
  public:
    virtual std::expected<std::unique_ptr<SandboxChild>, SandboxExecutionError> launch(
        const BackendRequest& request, const PathResolutionContext& runtime,
        const HostEnvironment* host_environment) const = 0;
};

// The one implementation of DynSandbox::launch: prepare, then spawn; nothing is spawned when
// preparation fails. A backend's launch override calls this with itself.
template <Sandbox Backend>
std::expected<std::unique_ptr<SandboxChild>, SandboxExecutionError> launch_via(
    const Backend& backend, const BackendRequest& request, const PathResolutionContext& runtime,
    const HostEnvironment* host_environment) {
    using Kind = SandboxExecutionError::Kind;
    auto prepared = HALVERN_TRY(backend.prepare(request, runtime),
                                SandboxExecutionError::wrapper(Kind::Preparation));
    auto child = HALVERN_TRY(backend.spawn(std::move(prepared), host_environment),
                             SandboxExecutionError::wrapper(Kind::Launch));
    return std::make_unique<ErasedChild<typename Backend::Child>>(std::move(child));
}

}  // namespace halvern_backend_api::execution
