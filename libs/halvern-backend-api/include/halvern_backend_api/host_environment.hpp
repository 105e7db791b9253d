#pragma once

#include <string>
#include <vector>

namespace halvern_backend_api::execution {

// One variable of the host process's environment, as bytes.
struct HostVariable {
    std::string name;
    std::string value;

    bool operator==(const HostVariable&) const = default;
};

// The host environment in the order the system lists it. A launch reads the variables it may
// inherit from such a snapshot; a caller that lets other threads change the environment takes
// the snapshot while it holds whatever lock guards those changes, and passes it to the launch.
using HostEnvironment = std::vector<HostVariable>;

// The entries of an environment block ("NAME=VALUE" texts, ending at a null pointer) as
// variables. The name ends at the first "=" after the first byte, so the entry "=X=1" is the
// name "=X" with the value "1"; an entry with no such "=" is skipped.
HostEnvironment parse_host_environment(const char* const* entries);

// The process environment, read now. Not safe against a concurrent setenv or putenv.
HostEnvironment capture_host_environment();

}  // namespace halvern_backend_api::execution
