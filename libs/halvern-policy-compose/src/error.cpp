/*
 * Builds the errors of policy composition and turns them into text. A factory picks the kind and
 * fills just the fields that belong to it; the other fields keep their initial state. message()
 * looks the kind up in kTexts and fills in its placeholders, while debug_string() switches on the
 * kind and prints the fields in a structured form. The debug form dereferences the stored causes
 * without a check, so it depends on the factories having set them.
 */
#include "halvern_policy_compose/error.hpp"

#include <fmt/format.h>

#include "halvern_sys/kind_text.hpp"
#include "halvern_text/quote.hpp"

namespace halvern_policy_compose::error {

namespace {

using halvern_command::environment::model::to_string;
using halvern_policy::PolicyError;
using halvern_text::quote;

using Kind = CompositionError::Kind;

// A wrapped policy or command error's message is the {cause}.
constexpr auto kTexts = std::to_array<halvern_sys::KindText<Kind>>({
    {Kind::InvalidRequestedPolicy, "InvalidRequestedPolicy",
     "requested sandbox policy is invalid: {cause}"},
    {Kind::InvalidCeiling, "InvalidCeiling", "policy ceiling is invalid: {cause}"},
    {Kind::InvalidWorkspaceRoot, "InvalidWorkspaceRoot",
     "invalid workspace root {path:?}: {reason}"},
    {Kind::WorkspaceRootNotGranted, "WorkspaceRootNotGranted",
     "requested workspace root {path:?} is outside the policy ceiling"},
    {Kind::InvalidPathContext, "InvalidPathContext", "effective path context is invalid: {cause}"},
    {Kind::PathContextMismatch, "PathContextMismatch",
     "effective path context belongs to a different composed sandbox"},
    {Kind::EnvironmentBaseTooPermissive, "EnvironmentBaseTooPermissive",
     "environment input base {supplied} is broader than effective base {required}"},
    {Kind::EnvironmentApplication, "EnvironmentApplication",
     "environment transformation failed: {cause}"},
    {Kind::EnforcementOwnershipConflict, "EnforcementOwnershipConflict",
     "{boundary} enforcement ownership cannot be composed safely"},
    {Kind::ExternalOwnerMismatch, "ExternalOwnerMismatch",
     "{boundary} external enforcement requires one shared owner proof"},
    {Kind::UnexpectedExternalOwner, "UnexpectedExternalOwner",
     "{boundary} external owner proof is only valid for external enforcement"},
    {Kind::PolicyEvaluation, "PolicyEvaluation", "{boundary} policy evaluation failed: {cause}"},
});
// Checks the table at compile time against the six placeholder names. The list has to stay in step
// with the field() calls in message(), which supply the values under the same names.
static_assert(halvern_sys::well_formed(kTexts, {"cause", "path", "reason", "required", "supplied",
                                                "boundary"}));

}  // namespace

// The lower-case form fills {boundary} in messages, as in "network enforcement ownership cannot be
// composed safely". A value other than Filesystem reads as network.
std::string_view to_string(CompositionBoundary boundary) {
    return boundary == CompositionBoundary::Filesystem ? "filesystem" : "network";
}

// The capitalised form is for debug_string(), where the boundary is printed like an enumerator
// name.
std::string_view debug_name(CompositionBoundary boundary) {
    return boundary == CompositionBoundary::Filesystem ? "Filesystem" : "Network";
}

// The source must be stored, since debug_string() dereferences policy_cause_ for this kind.
CompositionError CompositionError::invalid_requested_policy(PolicyError source) {
    CompositionError error(Kind::InvalidRequestedPolicy);
    error.policy_cause_ = std::move(source);
    return error;
}

// Differs from invalid_requested_policy only in the kind, which is how a caller tells which side
// held the bad policy.
CompositionError CompositionError::invalid_ceiling(PolicyError source) {
    CompositionError error(Kind::InvalidCeiling);
    error.policy_cause_ = std::move(source);
    return error;
}

// The path is stored as given, without quotes. Quoting happens when text is made, through {path:?}
// in the table and quote() in the debug form.
CompositionError CompositionError::invalid_workspace_root(std::string path, std::string reason) {
    CompositionError error(Kind::InvalidWorkspaceRoot);
    error.path_ = std::move(path);
    error.reason_ = std::move(reason);
    return error;
}

// Carries the requested root that no ceiling root contains, and no reason, because the kind
// already says why it was refused.
CompositionError CompositionError::workspace_root_not_granted(std::string path) {
    CompositionError error(Kind::WorkspaceRootNotGranted);
    error.path_ = std::move(path);
    return error;
}

// Wraps a policy error met while a runtime path context is being rebuilt for a sandbox, as opposed
// to one found in either policy.
CompositionError CompositionError::invalid_path_context(PolicyError source) {
    CompositionError error(Kind::InvalidPathContext);
    error.policy_cause_ = std::move(source);
    return error;
}

// Needs no fields: its text has no placeholders and its debug form is the bare name.
CompositionError CompositionError::path_context_mismatch() {
    return CompositionError(Kind::PathContextMismatch);
}

// Both arguments have the same type, so swapping them would compile and reverse the message. Here
// required comes first, while the text prints supplied first.
CompositionError CompositionError::environment_base_too_permissive(EnvironmentBase required,
                                                                   EnvironmentBase supplied) {
    CompositionError error(Kind::EnvironmentBaseTooPermissive);
    error.required_ = required;
    error.supplied_ = supplied;
    return error;
}

// The one factory that fills command_cause_; the other wrapped errors are policy errors and go to
// policy_cause_.
CompositionError CompositionError::environment_application(
    halvern_command::error::CommandError source) {
    CompositionError error(Kind::EnvironmentApplication);
    error.command_cause_ = std::move(source);
    return error;
}

// The three ownership factories store only the boundary, which both text forms print to show
// whether the filesystem or the network side was at fault.
CompositionError CompositionError::enforcement_ownership_conflict(CompositionBoundary boundary) {
    CompositionError error(Kind::EnforcementOwnershipConflict);
    error.boundary_ = boundary;
    return error;
}

CompositionError CompositionError::external_owner_mismatch(CompositionBoundary boundary) {
    CompositionError error(Kind::ExternalOwnerMismatch);
    error.boundary_ = boundary;
    return error;
}

CompositionError CompositionError::unexpected_external_owner(CompositionBoundary boundary) {
    CompositionError error(Kind::UnexpectedExternalOwner);
    error.boundary_ = boundary;
    return error;
}

// Both fields are needed, because the debug form of this kind prints the boundary and dereferences
// the policy cause.
CompositionError CompositionError::policy_evaluation(CompositionBoundary boundary,
                                                     PolicyError source) {
    CompositionError error(Kind::PolicyEvaluation);
    error.boundary_ = boundary;
    error.policy_cause_ = std::move(source);
    return error;
}

// The pointer refers into this error, so it must not outlive it. It is null for kinds that carry
// no policy cause, including those wrapping a command error.
const PolicyError* CompositionError::policy_cause() const {
    return policy_cause_ ? &*policy_cause_ : nullptr;
}

// Follows the same lifetime rule as policy_cause(), and is null unless the error came from
// environment_application().
const halvern_command::error::CommandError* CompositionError::command_cause() const {
    return command_cause_ ? &*command_cause_ : nullptr;
}

std::string CompositionError::message() const {
    using halvern_sys::field;
    // No factory sets both causes, so the order of the tests does not change the result. With
    // neither set the cause is empty, which suits the kinds whose text has no {cause}.
    const std::string cause = policy_cause_    ? policy_cause_->message()
                              : command_cause_ ? command_cause_->message()
                                               : std::string();
    // Every field is handed over whatever the kind, and the kind's text decides which ones are
    // used. A new placeholder therefore needs a field here and its name in the static_assert.
    return halvern_sys::render(kTexts, kind_, field("cause", cause), field("path", path_),
                               field("reason", reason_), field("required", to_string(required_)),
                               field("supplied", to_string(supplied_)),
                               field("boundary", to_string(boundary_)));
}

// Doubled braces in the formats print as single ones, so an owner mismatch on the filesystem reads
// ExternalOwnerMismatch { boundary: Filesystem }.
std::string CompositionError::debug_string() const {
    const std::string_view name = text_of(kTexts, kind_).name;
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a kind is added.
    switch (kind_) {
        case Kind::InvalidRequestedPolicy:
        case Kind::InvalidCeiling:
        case Kind::InvalidPathContext:
            // Dereferenced without a test: these three kinds come from factories that store a
            // policy cause. A new factory for one of them must do the same.
            return fmt::format("{} {{ source: {} }}", name, policy_cause_->debug_string());
        case Kind::InvalidWorkspaceRoot:
            return fmt::format("{} {{ path: {}, reason: {} }}", name, quote(path_), quote(reason_));
        case Kind::WorkspaceRootNotGranted:
            return fmt::format("{} {{ path: {} }}", name, quote(path_));
        case Kind::EnvironmentBaseTooPermissive:
            return fmt::format("{} {{ required: {}, supplied: {} }}", name, to_string(required_),
                               to_string(supplied_));
        case Kind::EnvironmentApplication:
            return fmt::format("{} {{ source: {} }}", name, command_cause_->debug_string());
        case Kind::EnforcementOwnershipConflict:
        case Kind::ExternalOwnerMismatch:
        case Kind::UnexpectedExternalOwner:
            return fmt::format("{} {{ boundary: {} }}", name, debug_name(boundary_));
        case Kind::PolicyEvaluation:
            return fmt::format("{} {{ boundary: {}, source: {} }}", name, debug_name(boundary_),
                               policy_cause_->debug_string());
        case Kind::PathContextMismatch:
            break;
    }
    return std::string(name);
}

}  // namespace halvern_policy_compose::error
