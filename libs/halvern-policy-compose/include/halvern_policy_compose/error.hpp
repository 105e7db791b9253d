#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halvern_command/environment_base.hpp"
#include "halvern_command/error.hpp"
#include "halvern_policy/error.hpp"

namespace halvern_policy_compose::error {

using halvern_command::environment::model::EnvironmentBase;

// Which enforcement boundary a composition error is about.
enum class CompositionBoundary : std::uint8_t {
    Filesystem = 0,
    Network = 1,
};

// "filesystem" or "network": the form messages show.
std::string_view to_string(CompositionBoundary boundary);
// "Filesystem" or "Network".
std::string_view debug_name(CompositionBoundary boundary);

// The one error of composition and of the effective sandbox's decisions. The kinds keep their
// order: the table of their names and messages is indexed by it.
class CompositionError {
  public:
    enum class Kind : std::uint8_t {
        InvalidRequestedPolicy,
        InvalidCeiling,
        InvalidWorkspaceRoot,
        WorkspaceRootNotGranted,
        InvalidPathContext,
        PathContextMismatch,
        EnvironmentBaseTooPermissive,
        EnvironmentApplication,
        EnforcementOwnershipConflict,
        ExternalOwnerMismatch,
        UnexpectedExternalOwner,
        PolicyEvaluation,
    };

    static CompositionError invalid_requested_policy(halvern_policy::PolicyError source);
    static CompositionError invalid_ceiling(halvern_policy::PolicyError source);
    static CompositionError invalid_workspace_root(std::string path, std::string reason);
    static CompositionError workspace_root_not_granted(std::string path);
    static CompositionError invalid_path_context(halvern_policy::PolicyError source);
    static CompositionError path_context_mismatch();
    static CompositionError environment_base_too_permissive(EnvironmentBase required,
                                                            EnvironmentBase supplied);
    static CompositionError environment_application(halvern_command::error::CommandError source);
    static CompositionError enforcement_ownership_conflict(CompositionBoundary boundary);
    static CompositionError external_owner_mismatch(CompositionBoundary boundary);
    static CompositionError unexpected_external_owner(CompositionBoundary boundary);
    static CompositionError policy_evaluation(CompositionBoundary boundary,
                                              halvern_policy::PolicyError source);

    Kind kind() const { return kind_; }
    // Fields, by kind; meaningful only for the kinds that carry them.
    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }
    CompositionBoundary boundary() const { return boundary_; }
    EnvironmentBase required() const { return required_; }
    EnvironmentBase supplied() const { return supplied_; }

    // The underlying cause: the policy error of InvalidRequestedPolicy, InvalidCeiling,
    // InvalidPathContext and PolicyEvaluation; the command error of EnvironmentApplication.
    // Null for every other kind.
    const halvern_policy::PolicyError* policy_cause() const;
    const halvern_command::error::CommandError* command_cause() const;

    // The display text.
    std::string message() const;
    // The variant name with its named fields.
    std::string debug_string() const;

  private:
    explicit CompositionError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string path_;
    std::string reason_;
    CompositionBoundary boundary_ = CompositionBoundary::Filesystem;
    EnvironmentBase required_ = EnvironmentBase::All;
    EnvironmentBase supplied_ = EnvironmentBase::All;
    std::optional<halvern_policy::PolicyError> policy_cause_;
    std::optional<halvern_command::error::CommandError> command_cause_;
};

}  // namespace halvern_policy_compose::error

namespace halvern_policy_compose {
using error::CompositionBoundary;
using error::CompositionError;
}  // namespace halvern_policy_compose
