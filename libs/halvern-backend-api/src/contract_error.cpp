/*
 * Builds the errors of the backend contract and renders them as a message or as debug text. Each
 * factory fills only the field its kind uses, and the two predicates that say which kinds carry a
 * cause or a path guard the factories and steer the debug output. A kind's row in the table, its
 * predicate and its factory therefore have to change together.
 */
#include "halvern_backend_api/contract_error.hpp"

#include <fmt/format.h>

#include <cassert>
#include <string_view>

#include "halvern_sys/kind_text.hpp"
#include "halvern_text/quote.hpp"

namespace halvern_backend_api::model {

namespace {

using Kind = BackendContractError::Kind;
using halvern_text::quote;

// A wrapped composition error's message is the {cause}.
constexpr auto kTexts = std::to_array<halvern_sys::KindText<Kind>>({
    {Kind::UnsupportedCapability, "UnsupportedCapability",
     "backend cannot safely enforce required capability: {capability}"},
    {Kind::CommandEnvironmentMismatch, "CommandEnvironmentMismatch",
     "command environment does not match the composed requested environment"},
    {Kind::InvalidRuntimeContext, "InvalidRuntimeContext",
     "invalid backend runtime context: {cause}"},
    {Kind::EnvironmentPreparation, "EnvironmentPreparation",
     "environment preparation failed: {cause}"},
    {Kind::FilesystemEvaluation, "FilesystemEvaluation",
     "filesystem policy evaluation failed: {cause}"},
    {Kind::WorkingDirectoryDenied, "WorkingDirectoryDenied",
     "working directory {path:?} is denied by the effective filesystem policy"},
    {Kind::WorkingDirectoryResolution, "WorkingDirectoryResolution",
     "relative working directory {path:?} requires a runtime current directory"},
    {Kind::MissingRuntimeCurrentDirectory, "MissingRuntimeCurrentDirectory",
     "runtime current directory is required for backend preflight"},
    {Kind::NetworkEvaluation, "NetworkEvaluation", "network policy evaluation failed: {cause}"},
    {Kind::BackendIdentityMismatch, "BackendIdentityMismatch",
     "prepared backend request belongs to a different backend instance"},
    {Kind::BackendCapabilitiesMismatch, "BackendCapabilitiesMismatch",
     "backend capabilities changed after request preparation"},
});
// Evaluated at compile time, so a table that fails the check stops the build. The names listed are
// the fields message() supplies; a new placeholder has to be added in both places.
static_assert(halvern_sys::well_formed(kTexts, {"capability", "cause", "path"}));

// Must cover exactly the kinds built by wrapping(): debug_string() dereferences source_ on the
// strength of this answer alone.
bool wraps_source(Kind kind) {
    return kind == Kind::InvalidRuntimeContext || kind == Kind::EnvironmentPreparation ||
           kind == Kind::FilesystemEvaluation || kind == Kind::NetworkEvaluation;
}

bool carries_path(Kind kind) {
    return kind == Kind::WorkingDirectoryDenied || kind == Kind::WorkingDirectoryResolution;
}

}  // namespace

// The one factory that sets capability_; in errors of other kinds it keeps its default, so
// capability() means something only for this kind.
BackendContractError BackendContractError::unsupported_capability(BackendCapability capability) {
    BackendContractError error(Kind::UnsupportedCapability);
    error.capability_ = capability;
    return error;
}

BackendContractError BackendContractError::of(Kind kind) {
    // Kinds with a field have to go through their own factory, or the error would lack its
    // capability, cause or path. The check exists only in builds with assertions enabled.
    assert(kind != Kind::UnsupportedCapability && !wraps_source(kind) && !carries_path(kind));
    return BackendContractError(kind);
}

BackendContractError BackendContractError::wrapping(Kind kind, CompositionError source) {
    assert(wraps_source(kind));
    BackendContractError error(kind);
    error.source_ = std::move(source);
    return error;
}

BackendContractError BackendContractError::with_path(Kind kind, std::string path) {
    assert(carries_path(kind));
    BackendContractError error(kind);
    error.path_ = std::move(path);
    return error;
}

// Supplies all three fields whatever the kind, and the kind's text picks the one it names. Without
// a wrapped error the cause is an empty string.
std::string BackendContractError::message() const {
    using halvern_sys::field;
    const std::string cause = source_ ? source_->message() : std::string();
    return halvern_sys::render(kTexts, kind_, field("capability", to_text(capability_)),
                               field("cause", cause), field("path", path_));
}

// Shows the kind's name with its field, if it has one: a missing null-streams capability gives
// UnsupportedCapability(StdioNull), while a kind without fields gives the bare name.
std::string BackendContractError::debug_string() const {
    const std::string_view name = text_of(kTexts, kind_).name;
    if (kind_ == Kind::UnsupportedCapability) {
        return fmt::format("{}({})", name, debug_name(capability_));
    }
    if (wraps_source(kind_)) {
        return fmt::format("{}({})", name, source_->debug_string());
    }
    if (carries_path(kind_)) {
        // Doubled braces print as single ones, giving the form Name { path: ... }.
        return fmt::format("{} {{ path: {} }}", name, quote(path_));
    }
    return std::string(name);
}

}  // namespace halvern_backend_api::model
