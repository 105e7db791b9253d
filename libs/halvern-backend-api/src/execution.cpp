/*
 * Renders a launch interface error by putting the backend's own message into a fixed sentence
 * chosen by the step that failed.
 */
#include "halvern_backend_api/child.hpp"
#include "halvern_backend_api/execution_error.hpp"
#include "halvern_sys/kind_text.hpp"

namespace halvern_backend_api::execution {

namespace {

using Kind = SandboxExecutionError::Kind;

// The backend's own message is the {cause}.
constexpr auto kTexts = std::to_array<halvern_sys::KindText<Kind>>({
    {Kind::Preparation, "Preparation", "sandbox preparation failed: {cause}"},
    {Kind::Launch, "Launch", "sandbox launch failed: {cause}"},
    {Kind::StatusCheck, "StatusCheck", "sandbox status check failed: {cause}"},
    {Kind::Wait, "Wait", "sandbox wait failed: {cause}"},
    {Kind::Termination, "Termination", "sandbox termination failed: {cause}"},
});
// Stops the build when the table fails the check against the single field that message() supplies.
static_assert(halvern_sys::well_formed(kTexts, {"cause"}));

}  // namespace

// A Wait error around "no such process" reads "sandbox wait failed: no such process".
std::string SandboxExecutionError::message() const {
    return halvern_sys::render(kTexts, kind_, halvern_sys::field("cause", inner_.message()));
}

}  // namespace halvern_backend_api::execution
