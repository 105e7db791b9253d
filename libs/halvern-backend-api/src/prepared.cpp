/*
 * Gives a backend read access to a request that was prepared for it earlier. Each accessor takes
 * the calling backend as its reader and runs check_reader before it reads stored state, so another
 * instance, or the same one with a changed capability set, gets an error instead of data.
 * HALVERN_TRY returns that error early, and failures from the sandbox's own evaluation are wrapped
 * with a kind naming the step that failed.
 */
#include "halvern_backend_api/request.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_backend_api::model {

namespace {

using Kind = BackendContractError::Kind;

}  // namespace

// Identity is compared first, so a second backend with equal capabilities is still refused as a
// mismatch of identity. Capabilities are asked of the reader again on every call and must equal
// the stored set exactly; a superset is refused too.
std::expected<void, BackendContractError> PreparedBackendRequest::check_reader(
    const SandboxBackend& reader) const {
    if (!(reader.identity() == backend_)) {
        return std::unexpected(BackendContractError::of(Kind::BackendIdentityMismatch));
    }
    if (reader.capabilities() != capabilities_) {
        return std::unexpected(BackendContractError::of(Kind::BackendCapabilitiesMismatch));
    }
    return {};
}

std::expected<const CommandSpec*, BackendContractError> PreparedBackendRequest::command_spec(
    const SandboxBackend& reader) const {
    HALVERN_TRY(check_reader(reader));
    // Points at the command behind command_, not at a copy, so the pointer must not outlive it.
    return &command_->command;
}

std::expected<TimeoutPolicy, BackendContractError> PreparedBackendRequest::timeout_policy(
    const SandboxBackend& reader) const {
    HALVERN_TRY(check_reader(reader));
    return command_->timeout;
}

std::expected<std::map<std::string, std::string>, BackendContractError>
PreparedBackendRequest::apply_environment(const SandboxBackend& reader,
                                          EnvironmentInput&& input) const {
    // Taken before the check, so the caller's input is consumed even when the reader is refused.
    EnvironmentInput taken = std::move(input);
    HALVERN_TRY(check_reader(reader));
    auto applied = HALVERN_TRY(sandbox_->environment().apply_to(std::move(taken)),
                               BackendContractError::wrapper(Kind::EnvironmentPreparation));
    return std::move(applied.variables);
}

std::expected<const std::string*, BackendContractError> PreparedBackendRequest::working_directory(
    const SandboxBackend& reader) const {
    HALVERN_TRY(check_reader(reader));
    return &working_directory_;
}

std::expected<halvern_policy_compose::AccessDecision, BackendContractError>
PreparedBackendRequest::filesystem_access_for_path(const SandboxBackend& reader,
                                                   std::string_view path) const {
    HALVERN_TRY(check_reader(reader));
    // The path is judged with the path context stored in this request, not with one supplied by
    // the reader.
    return HALVERN_TRY(sandbox_->filesystem().access_for_path(path, path_context_),
                       BackendContractError::wrapper(Kind::FilesystemEvaluation));
}

std::expected<halvern_policy_compose::NetworkDecision, BackendContractError>
PreparedBackendRequest::network_decision_for_unix_socket(const SandboxBackend& reader,
                                                         std::string_view path) const {
    HALVERN_TRY(check_reader(reader));
    return HALVERN_TRY(sandbox_->network().decision_for_unix_socket(path),
                       BackendContractError::wrapper(Kind::NetworkEvaluation));
}

std::expected<StdioModes, BackendContractError> PreparedBackendRequest::stdio(
    const SandboxBackend& reader) const {
    HALVERN_TRY(check_reader(reader));
    return StdioModes{command_->stdin, command_->stdout, command_->stderr};
}

std::expected<const EffectiveSandbox*, BackendContractError> PreparedBackendRequest::sandbox(
    const SandboxBackend& reader) const {
    HALVERN_TRY(check_reader(reader));
    // Hands out the address of the very sandbox the request was built on.
    return &sandbox_.get();
}

std::expected<const EffectivePathContext*, BackendContractError>
PreparedBackendRequest::path_context(const SandboxBackend& reader) const {
    HALVERN_TRY(check_reader(reader));
    return &path_context_;
}

}  // namespace halvern_backend_api::model
