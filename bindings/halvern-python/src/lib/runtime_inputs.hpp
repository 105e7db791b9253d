#pragma once

// What composing a resolved profile against the runtime paths gives: the filled path context,
// the effective sandbox, the requested environment and the ceiling. Pure C++: it touches no
// file and needs no interpreter lock.

#include <expected>
#include <optional>
#include <string>

#include "halvern_command/environment.hpp"
#include "halvern_config/resolve.hpp"
#include "halvern_policy/context.hpp"
#include "halvern_policy_compose/compose.hpp"
#include "halvern_policy_compose/sandbox.hpp"

namespace halvern_python {

struct RuntimeInputs {
    halvern_policy::PathResolutionContext path_context;
    halvern_policy_compose::EffectiveSandbox effective;
    halvern_command::environment::EnvironmentSpec environment;
    halvern_policy_compose::PolicyCeiling ceiling;
};

// The runtime paths of one call: the current directory (unchecked, "." when it could not be
// determined), the optional minimal path and the system temporary directory.
struct RuntimePaths {
    std::string current_directory;
    std::optional<std::string> minimal_path;
    std::string temporary_directory;
};

// The profile composed under itself as the ceiling, with the resolved workspace roots on both
// sides. The error is the message of the first failure.
std::expected<RuntimeInputs, std::string> runtime_inputs_with_ceiling(
    const halvern_config::ResolvedProfile& profile, const RuntimePaths& paths);

}  // namespace halvern_python
