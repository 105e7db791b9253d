#pragma once

// The resolved state of one runtime and the handle a Halvern object keeps it behind.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "halvern_backend_api/execution.hpp"
#include "halvern_command/request.hpp"
#include "halvern_policy/context.hpp"
#include "halvern_policy_compose/sandbox.hpp"
#include "poisonable_mutex.hpp"

namespace halvern_python {

// Built once per runtime and never changed; shared by the runtime and the launches in progress,
// and freed by the last of them.
struct RuntimeState {
    halvern_policy::PathResolutionContext path_context;
    halvern_policy_compose::EffectiveSandbox effective;
    std::optional<halvern_command::request::CommandRequest> profile_command;
    // After a preflight of a profile with a command: its program as text.
    std::optional<std::string> authorized_program;
    std::shared_ptr<const halvern_backend_api::execution::DynSandbox> backend;
    bool preflight_authorized = false;
    // The expiry of the grant that authorised the runtime: a grant is no longer valid from that
    // second on, and every launch is judged by it, not only the runtime's creation.
    std::optional<std::uint64_t> grant_expires_at;
};

// What a Halvern object holds: the state reference, present from creation until `close`, under
// a mutex held only to copy or remove the reference, never during a launch.
struct RuntimeHandle {
    PoisonableMutex mutex;
    std::shared_ptr<const RuntimeState> state;
};

// The value of a Halvern object.
using RuntimeObject = std::shared_ptr<RuntimeHandle>;

}  // namespace halvern_python
