#pragma once

// The argument vector the backend writes, and its reader.
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"

namespace halvern_sandbox_exec {

// The values a profile reads through `(param "NAME")`, by name.
using Definitions = std::map<std::string, std::string>;

// The argument vector the backend writes: "-p" PROFILE, one "-DNAME=VALUE" word per definition,
// "--", then the command and its arguments.
struct Invocation {
    std::string profile;
    Definitions definitions;
    std::vector<std::string> command;
};

// Reads `arguments` (without the program name). Every other shape is refused: a bare "-D", a
// definition without "=" or with an empty name, a name given twice, an unknown option, a
// missing "--" or an empty command.
std::expected<Invocation, ExecError> parse_arguments(std::span<const std::string> arguments);

}  // namespace halvern_sandbox_exec
