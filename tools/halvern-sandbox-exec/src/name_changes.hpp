#pragma once

// The calls that change an existing name or its inode, carried out on the command's behalf.
#include "name_lookup.hpp"
#include "name_operations.hpp"
#include "name_rules.hpp"

namespace halvern_sandbox_exec {

// The object `target` names, opened O_PATH, looked up as the kernel would for the command:
// through a final link when `follow`. It is still to be judged (see `judge_found`), by the name
// the lookup found it at, which `found` is given (left empty where the path names no entry:
// ".", "..", the root, a /proc link to a descriptor).
Answer<halvern_sys::UniqueFd> locate(const CommandPath& target, bool follow, CommandView& view,
                                     std::string& found);

// The object `target` names (see `locate`), judged for `use` by the name it was found at; one
// whose name changes meanwhile is looked for again.
Answer<JudgedObject> locate_judged(const CommandPath& target, bool follow, Use use,
                                   const NameRules& rules, CommandView& view);

// A removal, truncation, change of mode, owner, times or extended attributes: judged by the
// object's name as it is when the call is made, then made on that very object.
NameOutcome change(const NameCall& call, const NameRules& rules, CommandView& view);

}  // namespace halvern_sandbox_exec
