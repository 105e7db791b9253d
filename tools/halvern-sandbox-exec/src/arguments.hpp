#pragma once

// The argument vector the backend writes, and its reader.
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "halvern_sys/unique_fd.hpp"

namespace halvern_sandbox_exec {

// The values a profile reads through `(param "NAME")`, by name.
using Definitions = std::map<std::string, std::string>;

// The argument vector the backend writes: "-p" PROFILE, one "-DNAME=VALUE" word per definition,
// "--", then the command and its arguments.
struct Invocation {
    std::string profile;
    Definitions definitions;
    std::vector<std::string> command;
    // The socket to the keeper of the guard's group, when the helper gave one.
    halvern_sys::UniqueFd guard_keeper;
};

// Reads `arguments` (without the program name). Every other shape is refused: a bare "-D", a
// definition without "=" or with an empty name, a name given twice, an unknown option, a
// missing "--" or an empty command.
std::expected<Invocation, ExecError> parse_arguments(std::span<const std::string> arguments);

// Reads the vector as parse_arguments does, or the helper's "--profile-fd N [--guard-keeper-fd
// M] -- COMMAND [ARGUMENT]...", whose words before "--" ("-p", the profile, the definitions) are
// what descriptor N holds from its offset to its end, each ended by a NUL byte. That descriptor (3
// or above) is read and closed here, before anything is confined, so the command never holds it.
// Descriptor M, a socket, is taken as the keeper of the guard's group.
std::expected<Invocation, ExecError> read_invocation(std::span<const std::string> arguments);

}  // namespace halvern_sandbox_exec
