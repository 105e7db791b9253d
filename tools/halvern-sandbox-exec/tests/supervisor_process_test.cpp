// The supervisor is a thread of the launch's init, and so may follow the init's own /proc links
// (its working directory, its descriptors: the filter's listener among them), which the kernel
// keeps from the command. No path the command gives reaches them through the supervisor, however
// it is written: each fails, and nothing is made where such a link leads.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "confined_run.hpp"
#include "halvern_platform_testing/system_requirement.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"

namespace {

using namespace halvern_sandbox_exec::generated;
using halvern_policy::AccessMode;
using halvern_policy::SandboxPolicy;
using halvern_policy::filesystem::FilesystemPolicy;
using halvern_policy::filesystem::FilesystemRule;
using halvern_policy::path::PathPattern;
using halvern_policy::path::PathSelector;

// Every way the command could name one of the init's links for a call the supervisor carries
// out, each printed with what it ended in ("OK" for a call that went through). The init's
// working directory is the workspace, where "escaped" would appear; its descriptors include the
// listener, whose reopening for writing would hand the command its own filter's answers.
constexpr const char* kAttempts = R"py(
import errno, os, sys
init_threads = sorted(int(t) for t in os.listdir("/proc/1/task"))
supervisor = [t for t in init_threads if t != 1]
attempts = []
def attempt(label, action):
    try:
        action()
        print(label, "OK")
    except OSError as error:
        print(label, errno.errorcode.get(error.errno, error.errno))
def create(path):
    os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o644))
def openat2_create(path, resolve):
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    class How(ctypes.Structure):
        _fields_ = [("flags", ctypes.c_uint64), ("mode", ctypes.c_uint64),
                    ("resolve", ctypes.c_uint64)]
    how = How(os.O_CREAT | os.O_WRONLY | os.O_CLOEXEC, 0o644, resolve)
    fd = libc.syscall(437, -100, path.encode(), ctypes.byref(how), ctypes.sizeof(how))
    if fd < 0:
        raise OSError(ctypes.get_errno(), path)
    os.close(fd)
for base in ["/proc/1", "/proc/1/task/1"] + [f"/proc/{t}" for t in supervisor] + \
        [f"/proc/1/task/{t}" for t in supervisor]:
    attempt(f"{base}:cwd-create", lambda: create(base + "/cwd/escaped"))
    attempt(f"{base}:cwd-mkdir", lambda: os.mkdir(base + "/cwd/escaped-dir"))
    attempt(f"{base}:cwd-symlink", lambda: os.symlink("x", base + "/cwd/escaped-link"))
    attempt(f"{base}:root-create", lambda: create(base + "/root" + os.getcwd() + "/escaped"))
    attempt(f"{base}:exe-write", lambda: os.close(os.open(base + "/exe", os.O_WRONLY)))
    for number in range(0, 16):
        attempt(f"{base}:fd{number}-write",
                lambda: os.close(os.open(f"{base}/fd/{number}", os.O_WRONLY | os.O_CREAT, 0o644)))
        attempt(f"{base}:fd{number}-below",
                lambda: create(f"{base}/fd/{number}/escaped"))
# Links of the command's own making that lead there, followed by the supervisor's walk.
os.symlink("/proc/1/cwd", "to-init-cwd")
os.symlink("/proc/1/fd", "to-init-fds")
attempt("planted:cwd-create", lambda: create("to-init-cwd/escaped"))
for number in range(0, 16):
    os.symlink(f"/proc/1/fd/{number}", f"to-init-fd{number}")
    attempt(f"planted:fd{number}-write",
            lambda: os.close(os.open(f"to-init-fd{number}", os.O_WRONLY | os.O_CREAT, 0o644)))
    attempt(f"planted:fds{number}-write",
            lambda: os.close(os.open(f"to-init-fds/{number}", os.O_WRONLY | os.O_CREAT, 0o644)))
# openat2's own lookups, with bounds that still follow some links.
for resolve, name in [(0x01, "no-xdev"), (0x20, "cached")]:
    attempt(f"openat2-{name}:cwd-create",
            lambda: openat2_create("/proc/1/cwd/escaped", resolve))
# The command's own links still work as its own.
attempt("own:cwd-create", lambda: create("/proc/self/cwd/own-made"))
)py";

TEST(SupervisorProcess, TheInitsOwnLinksAreOutOfTheCommandsReach) {
    if (auto reason = confinement_unavailable()) {
        HALVERN_SKIP_WITHOUT_SYSTEM(*reason);
    }
    halvern_sys::testing::TemporaryDirectory dir;
    const std::string w = dir.join("w");
    std::filesystem::create_directories(w);
    SandboxPolicy policy;
    // A deny glob, so that every name made in the workspace is the supervisor's to judge.
    policy.filesystem = FilesystemPolicy::restricted(
        {FilesystemRule::from_target(PathSelector::workspace_root(), AccessMode::Write).value(),
         FilesystemRule::from_target(PathPattern::create("**/*.pem", false).value(),
                                     AccessMode::Deny)
             .value()});
    const ConfinedRun run =
        run_confined(generate_from_policy(policy, {w}), {"/usr/bin/python3", "-c", kAttempts}, w);
    ASSERT_TRUE(run.exited_with(0)) << run.status << " " << run.err;
    std::istringstream lines(run.out);
    int seen = 0;
    for (std::string line; std::getline(lines, line); ++seen) {
        const std::string label = line.substr(0, line.find(' '));
        const std::string outcome = line.substr(line.find(' ') + 1);
        EXPECT_EQ(outcome == "OK", label == "own:cwd-create") << line;
    }
    EXPECT_GT(seen, 100) << run.out;
    for (const auto& entry : std::filesystem::directory_iterator(w)) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find("escaped"), std::string::npos) << name;
    }
    EXPECT_TRUE(std::filesystem::exists(w + "/own-made"));
}

}  // namespace
