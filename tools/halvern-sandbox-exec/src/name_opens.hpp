#pragma once

// Opens carried out on the command's behalf.
#include "name_lookup.hpp"
#include "name_operations.hpp"
#include "name_rules.hpp"

namespace halvern_sandbox_exec {

// Every open that reaches the supervisor, whatever its path and flags: its object found
// path-only as the kernel would find it for the command, judged at the one door (`judge`) and
// opened anew through that very object, or a missing name made as a new entry at a judged place.
NameOutcome open_file(const NameCall& call, const NameRules& rules, CommandView& view);

}  // namespace halvern_sandbox_exec
