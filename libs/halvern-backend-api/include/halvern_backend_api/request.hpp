#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "halvern_backend_api/backend.hpp"
#include "halvern_backend_api/capability.hpp"
#include "halvern_backend_api/contract_error.hpp"
#include "halvern_command/request.hpp"
#include "halvern_policy/context.hpp"
#include "halvern_policy_compose/borrowed.hpp"
#include "halvern_policy_compose/sandbox.hpp"

namespace halvern_backend_api::model {

using halvern_command::command::CommandSpec;
using halvern_command::environment::EnvironmentInput;
using halvern_command::request::CommandRequest;
using halvern_command::request::StdioMode;
using halvern_command::request::TimeoutPolicy;
using halvern_policy::PathResolutionContext;
using halvern_policy_compose::Borrowed;
using halvern_policy_compose::EffectivePathContext;
using halvern_policy_compose::EffectiveSandbox;

class PreparedBackendRequest;

// What a caller asks a backend to run: a command and the composed sandbox, both borrowed. Both
// must outlive the request and every prepared request made from it; a borrow binds only to
// lvalues, so a temporary that dies with the statement is refused at compile time.
class BackendRequest {
  public:
    BackendRequest(Borrowed<CommandRequest> command, Borrowed<EffectiveSandbox> sandbox)
        : command_(command), sandbox_(sandbox) {}

    const CommandRequest& command() const { return *command_; }
    const EffectiveSandbox& sandbox() const { return *sandbox_; }

    // Every capability a backend must declare to run this request.
    BackendCapabilities required_capabilities() const;

    // Checks the request against the backend and the runtime paths and binds the result to
    // that backend instance. Checks run in a fixed order; the first failure is returned.
    std::expected<PreparedBackendRequest, BackendContractError> prepare_for(
        const SandboxBackend& backend, const PathResolutionContext& runtime) const;

  private:
    Borrowed<CommandRequest> command_;
    Borrowed<EffectiveSandbox> sandbox_;
};

// The three standard-stream modes, in the order stdin, stdout, stderr.
struct StdioModes {
    StdioMode stdin;
    StdioMode stdout;
    StdioMode stderr;
    bool operator==(const StdioModes&) const = default;
};

// A request that passed preparation for one backend. Every accessor first proves that the
// reader is the preparing backend instance with the capabilities it had then. It borrows the
// command and the sandbox of its BackendRequest (not the BackendRequest object itself), so it
// may outlive that object but never the command or the sandbox. Move-only: a backend's spawn
// consumes it.
class PreparedBackendRequest {
  public:
    PreparedBackendRequest(PreparedBackendRequest&&) noexcept = default;
    PreparedBackendRequest& operator=(PreparedBackendRequest&&) noexcept = default;
    PreparedBackendRequest(const PreparedBackendRequest&) = delete;
    PreparedBackendRequest& operator=(const PreparedBackendRequest&) = delete;

    // The accessor guard on its own, for readers that consult several parts at once.
    std::expected<void, BackendContractError> check_reader(const SandboxBackend& reader) const;

    std::expected<const CommandSpec*, BackendContractError> command_spec(
        const SandboxBackend& reader) const;
    std::expected<TimeoutPolicy, BackendContractError> timeout_policy(
        const SandboxBackend& reader) const;
    // The child's final environment; the input is dropped when the guard fails.
    std::expected<std::map<std::string, std::string>, BackendContractError> apply_environment(
        const SandboxBackend& reader, EnvironmentInput&& input) const;
    // Absolute and lexically normalised.
    std::expected<const std::string*, BackendContractError> working_directory(
        const SandboxBackend& reader) const;
    std::expected<halvern_policy_compose::AccessDecision, BackendContractError>
    filesystem_access_for_path(const SandboxBackend& reader, std::string_view path) const;
    std::expected<halvern_policy_compose::NetworkDecision, BackendContractError>
    network_decision_for_unix_socket(const SandboxBackend& reader, std::string_view path) const;
    std::expected<StdioModes, BackendContractError> stdio(const SandboxBackend& reader) const;
    std::expected<const EffectiveSandbox*, BackendContractError> sandbox(
        const SandboxBackend& reader) const;
    // The runtime paths bound to the sandbox (workspace and executable roots for the plans).
    std::expected<const EffectivePathContext*, BackendContractError> path_context(
        const SandboxBackend& reader) const;

  private:
    friend class BackendRequest;

    PreparedBackendRequest(EffectivePathContext path_context, std::string working_directory,
                           Borrowed<CommandRequest> command, Borrowed<EffectiveSandbox> sandbox,
                           BackendIdentity backend, BackendCapabilities capabilities)
        : path_context_(std::move(path_context)),
          working_directory_(std::move(working_directory)),
          command_(command),
          sandbox_(sandbox),
          backend_(std::move(backend)),
          capabilities_(capabilities) {}

    EffectivePathContext path_context_;
    std::string working_directory_;
    Borrowed<CommandRequest> command_;
    Borrowed<EffectiveSandbox> sandbox_;
    BackendIdentity backend_;
    BackendCapabilities capabilities_;  // as reported during preparation
};

}  // namespace halvern_backend_api::model
