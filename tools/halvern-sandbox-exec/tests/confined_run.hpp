#pragma once

// Runs the staged stand-in as the helper does, and reports what its caller sees.

#include <sched.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "generated_profile.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys/spawn.hpp"
#include "landlock.hpp"

namespace halvern_sandbox_exec::generated {

struct ConfinedRun {
    pid_t pid = -1;
    int status = -1;  // the raw wait status
    std::string out;
    std::string err;

    bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// The stand-in with `profile` and `command`, in `directory`, with a small fixed environment and
// `environment` after it; standard input is `input`, or /dev/null when it is -1. With a
// `launcher` (a program and its first arguments), that program is started instead and given the
// stand-in's own argument vector after them.
inline ConfinedRun run_confined(const GeneratedProfile& profile,
                                const std::vector<std::string>& command,
                                const std::string& directory,
                                const std::vector<std::string>& launcher = {},
                                const std::vector<std::string>& environment = {}, int input = -1) {
    ConfinedRun run;
    auto out = halvern_sys::make_pipe();
    auto err = halvern_sys::make_pipe();
    EXPECT_TRUE(out && err);
    if (!out || !err) {
        return run;
    }
    halvern_sys::SpawnRequest request;
    request.program = launcher.empty() ? HALVERN_SANDBOX_EXEC : launcher.front();
    request.arguments = launcher;
    request.arguments.push_back(HALVERN_SANDBOX_EXEC);
    request.arguments.insert(request.arguments.end(), profile.words.begin(), profile.words.end());
    request.arguments.push_back("--");
    request.arguments.insert(request.arguments.end(), command.begin(), command.end());
    request.environment = {"PATH=/usr/bin:/bin", "HOME=" + directory, "LANG=C.UTF-8"};
    request.environment.insert(request.environment.end(), environment.begin(), environment.end());
    request.standard_streams = {input, out->write.get(), err->write.get()};
    request.working_directory = directory;
    auto pid = halvern_sys::spawn(request);
    EXPECT_TRUE(pid) << pid.error().message();
    out->write.reset();
    err->write.reset();
    if (!pid) {
        return run;
    }
    run.pid = *pid;
    run.out = halvern_sys::read_to_end(out->read.get()).value_or("");
    run.err = halvern_sys::read_to_end(err->read.get()).value_or("");
    auto status = halvern_sys::wait_for_child(*pid);
    EXPECT_TRUE(status && *status);
    run.status = status && *status ? **status : -1;
    return run;
}

// Whether user extended attributes can be set in `directory` at all, which some controls need.
inline bool takes_user_attributes(const std::string& directory) {
    const std::string probe = directory + "/.attribute-probe";
    std::ofstream(probe) << "x";
    const bool taken = ::setxattr(probe.c_str(), "user.halvern", "1", 1, 0) == 0;
    std::filesystem::remove(probe);
    return taken;
}

// Why confinement cannot be tested here, or nothing when it can.
inline std::optional<std::string> confinement_unavailable() {
    if (::geteuid() != 0) {
        return "the stand-in's namespaces and mounts need root";
    }
    auto abi = landlock::abi_version();
    if (!abi) {
        return abi.error().message();
    }
    if (*abi < landlock::kMinimumAbi) {
        return "Landlock ABI " + std::to_string(*abi) + " is older than the stand-in needs";
    }
    // A container may refuse new namespaces even to root; a child finds out without harm.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(::unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) == 0 ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return "mount, network and PID namespaces cannot be made here";
    }
    return std::nullopt;
}

}  // namespace halvern_sandbox_exec::generated
