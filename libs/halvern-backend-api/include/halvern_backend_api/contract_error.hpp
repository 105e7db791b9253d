#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "halvern_backend_api/capability.hpp"
#include "halvern_policy_compose/error.hpp"

namespace halvern_backend_api::model {

using halvern_policy_compose::CompositionError;

// Why a request may not run on a backend, or may not be read by it. The kinds keep their
// order: the table of their names and messages is indexed by it.
class BackendContractError {
  public:
    enum class Kind : std::uint8_t {
        UnsupportedCapability,
        CommandEnvironmentMismatch,
        InvalidRuntimeContext,
        EnvironmentPreparation,
        FilesystemEvaluation,
        WorkingDirectoryDenied,
        WorkingDirectoryResolution,
        MissingRuntimeCurrentDirectory,
        NetworkEvaluation,
        BackendIdentityMismatch,
        BackendCapabilitiesMismatch,
    };

    static BackendContractError unsupported_capability(BackendCapability capability);
    // For the kinds without fields.
    static BackendContractError of(Kind kind);
    // For the kinds that wrap a composition error.
    static BackendContractError wrapping(Kind kind, CompositionError source);
    // The same as a wrap for HALVERN_TRY: files the composition error under `kind`.
    static auto wrapper(Kind kind) {
        return [kind](CompositionError source) { return wrapping(kind, std::move(source)); };
    }
    // For the two working-directory kinds, which carry a path.
    static BackendContractError with_path(Kind kind, std::string path);

    Kind kind() const { return kind_; }
    BackendCapability capability() const { return capability_; }
    const std::string& path() const { return path_; }
    // The composition error of the wrapping kinds; null for the others.
    const CompositionError* cause() const { return source_ ? &*source_ : nullptr; }

    std::string message() const;
    std::string debug_string() const;

  private:
    explicit BackendContractError(Kind kind) : kind_(kind) {}

    Kind kind_;
    BackendCapability capability_ = BackendCapability::CommandExecution;
    std::string path_;
    std::optional<CompositionError> source_;
};

}  // namespace halvern_backend_api::model
