/*
 * Turns a preflight error into readable text: a table pairs each kind with its name and a
 * template, and message() fills the template from the error's fields.
 */
#include "halvern_core/preflight/error.hpp"
#include "halvern_sys/kind_text.hpp"

namespace halvern::preflight {

namespace {

using Kind = PreflightError::Kind;

// A wrapped permission or platform error's message is the {cause}.
constexpr auto kTexts = std::to_array<halvern_sys::KindText<Kind>>({
    {Kind::InvalidRequest, "InvalidRequest", "invalid permission request: {cause}"},
    {Kind::GrantMismatch, "GrantMismatch", "permission grant does not match the preflight request"},
    {Kind::GrantExpired, "GrantExpired", "permission grant has expired"},
    {Kind::ApprovalTimedOut, "ApprovalTimedOut", "permission approval timed out"},
    {Kind::UnsupportedMode, "UnsupportedMode",
     "permission mode {mode} is not supported by this launch adapter"},
    {Kind::PartialGrant, "PartialGrant",
     "partial permission grants are not supported for this launch"},
    {Kind::UnsafeNarrowing, "UnsafeNarrowing",
     "approved permission subset cannot be lowered safely: {reason}"},
    {Kind::UnsupportedPlatform, "UnsupportedPlatform", "unsupported platform: {cause}"},
});
// The three names are the same ones message() passes as fields, so a new placeholder belongs in
// both places.
static_assert(halvern_sys::well_formed(kTexts, {"cause", "mode", "reason"}));

}  // namespace

std::string PreflightError::message() const {
    using halvern_sys::field;
    // InvalidRequest reads the permission error and UnsupportedPlatform the platform error; other
    // kinds get an empty cause. A new kind whose template uses {cause} needs its own branch here,
    // or its text would end in nothing.
    const std::string cause = kind_ == Kind::InvalidRequest        ? permission_error_.message()
                              : kind_ == Kind::UnsupportedPlatform ? platform_error_.message()
                                                                   : std::string();
    return halvern_sys::render(kTexts, kind_, field("cause", cause),
                               field("mode", mode_.display_name()), field("reason", reason_));
}

}  // namespace halvern::preflight
