// Creating the macOS backend, preparing its requests and spawning launches.
#include "halvern_macos/backend/backend.hpp"

#include <sys/stat.h>

#include "backend/steps.hpp"
#include "halvern_macos/filesystem/plan.hpp"
#include "halvern_macos/network/plan.hpp"
#include "halvern_platform/linux_process.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_macos::backend {

namespace {

using halvern_backend_api::model::all_backend_capabilities;
using halvern_backend_api::model::BackendCapability;

// What this backend cannot enforce: nothing enforces a boundary on its behalf, local-IPC
// endpoints can only be allowed, and named pipes do not exist here.
bool unsupported(BackendCapability capability) {
    // A capability not listed here counts as supported, because capabilities() keeps whatever this
    // test does not reject. A new one that cannot be enforced must therefore be added to this
    // list.
    return capability == BackendCapability::FilesystemExternal ||
           capability == BackendCapability::NetworkExternal ||
           capability == BackendCapability::NetworkLocalIpcDenyRules ||
           capability == BackendCapability::NetworkWindowsNamedPipeRules;
}

}  // namespace

// The checks run in a fixed order and the first failure decides the error. Whether signalling is
// available comes in as an argument, so each outcome can be driven without depending on the
// machine.
std::expected<MacosBackend, MacosBackendError> BackendSteps::create(MacosBackendConfig config,
                                                                    bool signalling_available) {
    const std::string& seatbelt = config.seatbelt_executable();
    struct stat metadata {};
    // lstat describes the path itself; stat would follow a link, and the symlink test below could
    // then never hold.
    if (::lstat(seatbelt.c_str(), &metadata) != 0) {
        return std::unexpected(MacosBackendError::seatbelt_executable(
            seatbelt, halvern_sys::IoError::last_os_error()));
    }
    // Tested before the regular-file check: to lstat a link is not a regular file either, so the
    // other order would report it under the less exact error.
    if (S_ISLNK(metadata.st_mode)) {
        return std::unexpected(MacosBackendError::seatbelt_executable_symlink(seatbelt));
    }
    if (!S_ISREG(metadata.st_mode)) {
        return std::unexpected(MacosBackendError::seatbelt_executable_not_regular(seatbelt));
    }
    // Tested last, so a bad executable path is reported even where signalling is missing too.
    if (!signalling_available) {
        return std::unexpected(
            MacosBackendError::of(MacosBackendError::Kind::VersionedProcessSignallingUnavailable));
    }
    // `seatbelt` refers into `config`, so `config` may be moved only here, after the last error
    // that needs the path.
    return MacosBackend(std::move(config), BackendIdentity::create());
}

std::expected<MacosBackend, MacosBackendError> MacosBackend::create(MacosBackendConfig config) {
    // Teardown signals processes only through the same once-probed facility, so a backend that
    // could not confirm its teardown is never built.
    return BackendSteps::create(std::move(config), halvern_platform::pidfds_available());
}

BackendCapabilities MacosBackend::capabilities() const {
    BackendCapabilities supported;
    for (BackendCapability capability : all_backend_capabilities()) {
        if (!unsupported(capability)) {
            supported.insert(capability);
        }
    }
    return supported;
}

// The lowered plans are discarded and only their success counts. What is returned is the prepared
// request itself.
std::expected<PreparedBackendRequest, MacosBackendError> MacosBackend::prepare(
    const BackendRequest& request, const PathResolutionContext& runtime) const {
    auto prepared = HALVERN_TRY(request.prepare_for(*this, runtime), MacosBackendError::contract);
    // Trial lowerings: a request that cannot be lowered now fails before anything starts.
    HALVERN_TRY(filesystem::MacosFilesystemPlan::lower(*this, prepared),
                MacosBackendError::filesystem);
    // Lowered second, so a request that fails both lowerings reports its filesystem error.
    HALVERN_TRY(network::MacosNetworkPlan::lower(*this, prepared), MacosBackendError::network);
    return prepared;
}

// Supplies the system's own launch steps; the shared routine takes them as a parameter, so its
// sequence can also run with others.
std::expected<PreparedLaunch, MacosBackendError> MacosBackend::prepare_launch(
    PreparedBackendRequest&& prepared, const HostEnvironment* host_environment) const {
    return BackendSteps::prepare_launch(*this, std::move(prepared), host_environment,
                                        LaunchSteps::system());
}

std::expected<MacosBackend::Child, MacosBackendError> MacosBackend::spawn(
    PreparedBackendRequest&& prepared, const HostEnvironment* host_environment) const {
    // The request is handed over here, so after a failed spawn the caller should treat it as spent
    // and prepare a new one. A preparation error returns before any session is launched.
    auto launch = HALVERN_TRY(prepare_launch(std::move(prepared), host_environment));
    auto session = HALVERN_TRY(launch_session(std::move(launch)));
    return Child(std::move(session));
}

std::expected<std::unique_ptr<halvern_backend_api::execution::SandboxChild>,
              halvern_backend_api::execution::SandboxExecutionError>
MacosBackend::launch(const BackendRequest& request, const PathResolutionContext& runtime,
                     const HostEnvironment* host_environment) const {
    // The generic entry point: the caller gets the child behind the common SandboxChild interface
    // and errors as SandboxExecutionError, not as this backend's own types.
    return halvern_backend_api::execution::launch_via(*this, request, runtime, host_environment);
}

}  // namespace halvern_macos::backend
