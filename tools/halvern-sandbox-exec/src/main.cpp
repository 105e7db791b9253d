// halvern-sandbox-exec -p PROFILE [-DNAME=VALUE]... -- COMMAND [ARGUMENT]...
// halvern-sandbox-exec --profile-fd N -- COMMAND [ARGUMENT]...   (the same words before "--" on N)
//
// Applies a generated Seatbelt profile with Linux's own mechanisms and runs the command under it,
// in a PID namespace of its own, staying as the relay that its caller sees: signals pass through
// it to the command, and it ends with the command's wait status. Whatever it cannot read or
// enforce, it refuses: one line on standard error, exit status 71, nothing run.

#include <unistd.h>

#include <climits>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "confine.hpp"
#include "confinement_plan.hpp"
#include "error.hpp"
#include "landlock.hpp"
#include "profile.hpp"

namespace {

using halvern_sandbox_exec::ExecError;

// The directory this program was started from, as the kernel resolved it.
std::expected<std::string, ExecError> own_directory() {
    std::string path(PATH_MAX, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size() || path[0] != '/') {
        return std::unexpected(ExecError::confinement(
            "cannot find the directory of this program through /proc/self/exe"));
    }
    path.resize(static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

ExecError run(const std::vector<std::string>& arguments) {
    using namespace halvern_sandbox_exec;
    auto invocation = read_invocation(arguments);
    if (!invocation) {
        return invocation.error();
    }
    auto rules = parse_profile(invocation->profile, invocation->definitions);
    if (!rules) {
        return rules.error();
    }
    auto abi = landlock::abi_version();
    if (!abi) {
        return abi.error();
    }
    if (*abi < landlock::kMinimumAbi) {
        return ExecError::confinement("Landlock ABI " + std::to_string(*abi) +
                                      " cannot scope signals and abstract Unix "
                                      "sockets; version " +
                                      std::to_string(landlock::kMinimumAbi) +
                                      " or later is needed");
    }
    auto tools = own_directory();
    if (!tools) {
        return tools.error();
    }
    auto plan = plan_confinement(*rules, landlock::filesystem_rights(*abi), {}, *tools);
    if (!plan) {
        return plan.error();
    }
    return confine_and_run(std::move(*plan), *abi, invocation->command,
                           std::move(invocation->guard_keeper));
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    halvern_sandbox_exec::report(run(arguments));
    return halvern_sandbox_exec::kRefusedStatus;
}
