// Sockets the host makes while a launch runs, inside a tree the command may write: the command
// is root, so it could move such a socket, or open up the way to it, and then connect. A socket
// of someone else's is judged where and as its maker left it, with names judged by the
// supervisor and without.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halvern_platform_testing/system_requirement.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"
#include "probes.hpp"

namespace {

using namespace halvern_sandbox_exec::generated;
using halvern_policy::AccessMode;
using halvern_policy::SandboxPolicy;
using halvern_policy::filesystem::FilesystemPolicy;
using halvern_policy::filesystem::FilesystemRule;
using halvern_policy::path::PathPattern;
using halvern_policy::path::PathSelector;
using halvern_sys::UniqueFd;

FilesystemRule rule(PathSelector selector, AccessMode access) {
    return FilesystemRule::from_target(std::move(selector), access).value();
}

// Waits until the host has made its sockets; then the ways of reaching them.
constexpr const char* kSocketHelpers = R"py(
wait_for_host()
def connect_unix(path):
    s = socket.socket(socket.AF_UNIX)
    try:
        s.connect(path)
    finally:
        s.close()
def then_connect(change, path):
    change()
    connect_unix(path)
def unnamed_then_connect(directory):
    # Held by a descriptor while its name and directory go, then reached through the descriptor.
    held = os.open(directory + "/daemon.sock", os.O_PATH)
    os.unlink(directory + "/daemon.sock")
    os.rmdir(directory)
    connect_unix("/proc/self/fd/%d" % held)
def own_socket_moved():
    s = socket.socket(socket.AF_UNIX)
    s.bind("own.sock")
    s.listen(1)
    os.chmod("own.sock", 0o700)
    os.rename("own.sock", "own-moved.sock")
    connect_unix("own-moved.sock")
)py";

class HostMadeSockets : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = confinement_unavailable()) {
            HALVERN_SKIP_WITHOUT_SYSTEM(*reason);
        }
        std::filesystem::create_directories(w);
        // Searchable by anyone up to the workspace, so that only what the host makes there
        // decides whether a socket is root's alone.
        for (const std::string& path : {dir.path(), w}) {
            ::chmod(path.c_str(), 0755);
        }
    }

    // The sockets, listening, at `path` with `mode`, in directories of the modes given.
    void listen_at(const std::string& path, mode_t mode) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd.get(), 8), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        listeners.push_back(std::move(fd));
    }

    void make_directory(const std::string& path, mode_t mode) {
        EXPECT_EQ(::mkdir(path.c_str(), mode), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    }

    // Runs `probes` once the command is up, the host's sockets made only then, as a daemon
    // started meanwhile makes them.
    void expect_probes_on_sockets_made_meanwhile(const SandboxPolicy& policy,
                                                 const std::vector<Probe>& probes) {
        std::thread host([this] {
            answer_command(w, [this] {
                for (const char* name : {"/private", "/private-moved", "/private-linked",
                                         "/private-owned", "/private-unnamed"}) {
                    make_directory(w + name, 0700);
                    listen_at(w + name + "/daemon.sock", 0777);
                }
                make_directory(w + "/open", 0755);
                listen_at(w + "/open/daemon.sock", 0777);
                listen_at(w + "/open/root-only.sock", 0700);
            });
        });
        const std::string script =
            kProbePrelude + std::string(kHostHandshake) + kSocketHelpers + probe_lines(probes);
        const ConfinedRun run = run_confined(generate_from_policy(policy, {w}, 0),
                                             {"/usr/bin/python3", "-c", script}, w);
        host.join();
        expect_answers(run, probes);
    }

    halvern_sys::testing::TemporaryDirectory dir;
    std::string w = dir.join("w");
    std::vector<UniqueFd> listeners;
};

// The workspace writable with names judged by the supervisor (a denial inside it), and with
// nothing there for it to judge but connects.
std::vector<std::pair<std::string, SandboxPolicy>> workspace_policies() {
    SandboxPolicy judged;
    judged.filesystem = FilesystemPolicy::restricted(
        {rule(PathSelector::workspace_root(), AccessMode::Write),
         FilesystemRule::from_target(PathPattern::create("*.key", false).value(), AccessMode::Deny)
             .value()});
    SandboxPolicy free;
    free.filesystem =
        FilesystemPolicy::restricted({rule(PathSelector::workspace_root(), AccessMode::Write)})
            .dangerously_allow_git_write();
    std::vector<std::pair<std::string, SandboxPolicy>> policies{{"names judged", judged},
                                                                {"names free", free}};
    for (auto& [name, policy] : policies) {
        policy.network = open_network();
    }
    return policies;
}

TEST_F(HostMadeSockets, AreJudgedWhereAndAsTheirMakerLeftThem) {
    const auto in = [this](const std::string& name) { return python_text(w + "/" + name); };
    const auto connect = [&in](const std::string& name) {
        return "connect_unix(" + in(name) + ")";
    };
    const auto after = [&in](const std::string& change, const std::string& name) {
        return "then_connect(lambda: " + change + ", " + in(name) + ")";
    };
    const std::vector<Probe> probes{
        {"behind_a_root_only_directory", connect("private/daemon.sock"), "EACCES"},
        {"directory_opened_up",
         after("os.chmod(" + in("private") + ", 0o755)", "private/daemon.sock"), "EACCES"},
        {"moved_out",
         after("os.rename(" + in("private-moved/daemon.sock") + ", " + in("moved.sock") + ")",
               "moved.sock"),
         "EACCES"},
        {"linked_out",
         after("os.link(" + in("private-linked/daemon.sock") + ", " + in("linked.sock") + ")",
               "linked.sock"),
         "EACCES"},
        // Its owner cannot be changed at all (the command holds no right to).
        {"directory_given_away", "os.chown(" + in("private-owned") + ", 1000, 1000)", "EPERM"},
        {"socket_opened_up",
         after("os.chmod(" + in("open/root-only.sock") + ", 0o777)", "open/root-only.sock"),
         "EACCES"},
        {"unnamed", "unnamed_then_connect(" + in("private-unnamed") + ")", "EACCES"},
        // What the command left alone is judged as it is; its own socket is its own wherever
        // it took it.
        {"left_alone", connect("open/daemon.sock"), "OK"},
        {"own_socket_moved", "own_socket_moved()", "OK"},
    };
    for (const auto& [name, policy] : workspace_policies()) {
        SCOPED_TRACE(name);
        expect_probes_on_sockets_made_meanwhile(policy, probes);
        listeners.clear();
        for (const auto& entry : std::filesystem::directory_iterator(w)) {
            std::filesystem::remove_all(entry.path());
        }
    }
}

}  // namespace
