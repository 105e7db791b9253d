#include "halvern_backend_api/request.hpp"
#include "halvern_path/lexical.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_backend_api::model {

namespace {

using Kind = BackendContractError::Kind;

// The working directory the command will start in: the runtime's current directory, or the
// command's own directory taken as it is when absolute and under the current directory when
// relative; always lexically normalised.
std::expected<std::string, BackendContractError> resolve_working_directory(
    const CommandRequest& command, const PathResolutionContext& runtime) {
    const std::optional<std::string>& current = runtime.current_directory;
    if (!command.working_directory) {
        if (!current) {
            return std::unexpected(BackendContractError::of(Kind::MissingRuntimeCurrentDirectory));
        }
        return halvern_path::normalize_lexical_path(*current);
    }
    const std::string& wanted = *command.working_directory;
    if (!wanted.empty() && wanted.front() == '/') {
        return halvern_path::normalize_lexical_path(wanted);
    }
    if (!current) {
        return std::unexpected(
            BackendContractError::with_path(Kind::WorkingDirectoryResolution, wanted));
    }
    // ".." components stay in the joined text, so the filesystem decision below refuses them.
    return halvern_path::normalize_lexical_path(*current + "/" + wanted);
}

}  // namespace

std::expected<PreparedBackendRequest, BackendContractError> BackendRequest::prepare_for(
    const SandboxBackend& backend, const PathResolutionContext& runtime) const {
    if (!sandbox_->environment().requested_matches(command_->environment)) {
        return std::unexpected(BackendContractError::of(Kind::CommandEnvironmentMismatch));
    }

    const BackendCapabilities capabilities = backend.capabilities();
    if (auto missing = required_capabilities().first_missing_from(capabilities)) {
        return std::unexpected(BackendContractError::unsupported_capability(*missing));
    }

    auto path_context = HALVERN_TRY(sandbox_->path_context(runtime),
                                    BackendContractError::wrapper(Kind::InvalidRuntimeContext));

    if (!path_context.context().executable_roots().paths().empty() &&
        !capabilities.supports(BackendCapability::FilesystemExecutableMapping)) {
        return std::unexpected(BackendContractError::unsupported_capability(
            BackendCapability::FilesystemExecutableMapping));
    }

    std::string working_directory = HALVERN_TRY(resolve_working_directory(*command_, runtime));

    const auto decision =
        HALVERN_TRY(sandbox_->filesystem().access_for_path(working_directory, path_context),
                    BackendContractError::wrapper(Kind::FilesystemEvaluation));
    // Read-only and externally enforced directories are fine to start in; only a denied one is
    // refused.
    if (decision == halvern_policy_compose::AccessDecision::Deny) {
        return std::unexpected(BackendContractError::with_path(Kind::WorkingDirectoryDenied,
                                                               std::move(working_directory)));
    }

    return PreparedBackendRequest(std::move(path_context), std::move(working_directory), *command_,
                                  *sandbox_, backend.identity(), capabilities);
}

}  // namespace halvern_backend_api::model
