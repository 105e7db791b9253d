// The stand-in run for real, as root, with profiles that the generator builds from policies:
// what the profile allows works and passes its status through; every escape fails with the
// error the kernel gives for it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <semaphore>
#include <sstream>
#include <thread>

#include "confined_run.hpp"
#include "halvern_platform_testing/system_requirement.hpp"
#include "halvern_sys/unique_fd.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"
#include "halvern_text/quote.hpp"
#include "pid_namespace.hpp"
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

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// A listening or bound socket of the host on a loopback address.
struct HostSocket {
    UniqueFd fd;
    std::uint16_t port = 0;
};

HostSocket host_socket(int family, int type) {
    HostSocket socket{UniqueFd(::socket(family, type | SOCK_CLOEXEC, 0)), 0};
    EXPECT_TRUE(socket.fd);
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof *v6;
    }
    EXPECT_EQ(::bind(socket.fd.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    if (type == SOCK_STREAM) {
        EXPECT_EQ(::listen(socket.fd.get(), 16), 0);
    }
    EXPECT_EQ(::getsockname(socket.fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    socket.port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return socket;
}

// The first cgroup hierarchy's process list, or nothing.
std::optional<std::string> cgroup_procs() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        const std::size_t dash = line.find(" - ");
        if (dash == std::string::npos) {
            continue;
        }
        std::istringstream fields(line.substr(0, dash));
        std::string id, parent, device, root, mount_point;
        fields >> id >> parent >> device >> root >> mount_point;
        const std::string type = line.substr(dash + 3, line.find(' ', dash + 3) - dash - 3);
        if ((type == "cgroup2" || type == "cgroup") &&
            std::filesystem::exists(mount_point + "/cgroup.procs")) {
            return mount_point + "/cgroup.procs";
        }
    }
    return std::nullopt;
}

class Confinement : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto reason = confinement_unavailable()) {
            HALVERN_SKIP_WITHOUT_SYSTEM(*reason);
        }
        std::filesystem::create_directories(w + "/.git");
        std::filesystem::create_directories(w + "/sub");
        std::filesystem::create_directories(w + "/docs");
        std::filesystem::create_directories(outside);
        std::filesystem::create_directories(readable);
        write_text(w + "/.git/config", "[core]\n");
        write_text(w + "/.git/HEAD", "ref: refs/heads/main\n");
        write_text(w + "/notes.txt", "workspace notes\n");
        write_text(w + "/docs/guide", "guide\n");
        write_text(w + "/id.key", "private key\n");
        write_text(outside + "/secret", "outside secret\n");
        write_text(readable + "/data", "read-only data\n");
    }

    // The workspace writable but its docs only readable, one more directory readable, *.key
    // denied, .git protected.
    SandboxPolicy workspace_policy() const {
        SandboxPolicy policy;
        policy.filesystem = FilesystemPolicy::restricted(
            {rule(PathSelector::workspace_root(), AccessMode::Write),
             rule(PathSelector::absolute(w + "/docs"), AccessMode::Read),
             rule(PathSelector::absolute(readable), AccessMode::Read),
             FilesystemRule::from_target(PathPattern::create("*.key", false).value(),
                                         AccessMode::Deny)
                 .value()});
        return policy;
    }

    GeneratedProfile workspace_profile(halvern_policy::network::NetworkPolicy network = {}) const {
        SandboxPolicy policy = workspace_policy();
        policy.network = std::move(network);
        return generate_from_policy(policy, {w}, 0);
    }

    halvern_sys::testing::TemporaryDirectory dir;
    std::string w = dir.join("w");
    std::string outside = dir.join("outside");
    std::string readable = dir.join("readable");
};

// The command is the first process of a PID namespace of its own; what the caller waits for is
// the relay, which ends as the command did: its exit code, or its signal without a core dump.
TEST_F(Confinement, RelayEndsAsTheCommandInItsOwnPidNamespaceDid) {
    const GeneratedProfile profile = workspace_profile();
    const ConfinedRun exited = run_confined(profile, {"/bin/sh", "-c", "echo $$; exit 7"}, w);
    EXPECT_TRUE(exited.exited_with(7)) << exited.status << " " << exited.err;
    EXPECT_EQ(exited.out, "2\n");

    for (const int signal : {SIGTERM, SIGQUIT, SIGSEGV}) {
        SCOPED_TRACE(signal);
        const ConfinedRun signalled = run_confined(
            profile, {"/bin/sh", "-c", fmt::format("ulimit -c unlimited; kill -{} $$", signal)}, w);
        ASSERT_TRUE(WIFSIGNALED(signalled.status)) << signalled.status << " " << signalled.err;
        EXPECT_EQ(WTERMSIG(signalled.status), signal);
        EXPECT_FALSE(WCOREDUMP(signalled.status));
    }
}

// No process outside the launch can be named, so none can be signalled, re-limited or read;
// the command's own child can.
TEST_F(Confinement, HostProcessesAreOutOfReach) {
    const std::string script = R"py(
import errno, os, resource, signal, subprocess, sys
host = int(sys.argv[1])
def attempt(action):
    try:
        action()
    except OSError as error:
        return errno.errorcode[error.errno]
    return "OK"
print(sorted(int(name) for name in os.listdir("/proc") if name.isdigit()))
print(attempt(lambda: os.kill(host, 0)))
print(attempt(lambda: resource.prlimit(host, resource.RLIMIT_CORE)))
print(attempt(lambda: open(f"/proc/{host}/status").read()))
child = subprocess.Popen(["sleep", "30"])
print(attempt(lambda: resource.prlimit(child.pid, resource.RLIMIT_NOFILE, (64, 64))))
print(attempt(lambda: os.kill(child.pid, signal.SIGTERM)))
print(child.wait())
)py";
    const ConfinedRun run = run_confined(
        workspace_profile(), {"/usr/bin/python3", "-c", script, std::to_string(::getpid())}, w);
    EXPECT_TRUE(run.exited_with(0)) << run.status << " " << run.err;
    EXPECT_EQ(run.out, "[1, 2]\nESRCH\nESRCH\nENOENT\nOK\nOK\n-15\n");
}

// A signal sent to the process the caller started reaches the command.
TEST_F(Confinement, SignalsPassThroughTheRelayToTheCommand) {
    const ConfinedRun run = run_confined(
        workspace_profile(),
        {"/bin/sh", "-c",
         "trap 'echo terminated; exit 3' TERM; : > ready; "
         "i=0; while [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done; exit 9"},
        w,
        {"/bin/sh", "-c",
         "\"$@\" & relay=$!; while [ ! -e ready ]; do sleep 0.01; done; kill -TERM $relay; "
         "wait $relay",
         "sh"});
    EXPECT_TRUE(run.exited_with(3)) << run.status << " " << run.err;
    EXPECT_EQ(run.out, "terminated\n");
}

// The command starts with the signal dispositions its caller left: one the caller ignores stays
// ignored, although the init in between handles every signal it passes on.
TEST_F(Confinement, SignalsTheCallerIgnoresStayIgnored) {
    const ConfinedRun run =
        run_confined(workspace_profile(), {"/bin/sh", "-c", "kill -HUP $$; echo survived"}, w,
                     {"/bin/sh", "-c", "trap '' HUP; exec \"$@\"", "sh"});
    EXPECT_TRUE(run.exited_with(0)) << run.status << " " << run.err;
    EXPECT_EQ(run.out, "survived\n");
}

// When the command ends, whatever it left running in its namespace ends with it.
TEST_F(Confinement, NothingOutlivesTheCommand) {
    const std::string mark = fmt::format("1000.{}", ::getpid());
    const ConfinedRun run =
        run_confined(workspace_profile(),
                     {"/bin/sh", "-c", "sleep " + mark + " > /dev/null 2>&1 & echo started"}, w);
    EXPECT_TRUE(run.exited_with(0)) << run.status << " " << run.err;
    EXPECT_EQ(run.out, "started\n");
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        // Any process of the machine may end while its line is read (ESRCH): one that is gone
        // has not outlived anything.
        const std::string command_line =
            halvern_sys::read_file((entry.path() / "cmdline").string()).value_or("");
        EXPECT_EQ(command_line.find(mark), std::string::npos) << entry.path();
    }
}

// A thread of the relay that cannot go on (the guard of reads, say) ends the launch: every
// process of the namespace is gone by the time the relay is seen ending, refused, with the
// reason on its standard error.
TEST_F(Confinement, ARelayThatCannotGoOnEndsTheLaunch) {
    using halvern_sandbox_exec::ExecError;
    using halvern_sandbox_exec::PidNamespace;
    auto go = halvern_sys::make_pipe();
    auto out = halvern_sys::make_pipe();
    auto err = halvern_sys::make_pipe();
    ASSERT_TRUE(go && out && err);
    const pid_t relay = ::fork();
    ASSERT_GE(relay, 0);
    if (relay == 0) {
        ::dup2(go->read.get(), 0);
        ::dup2(out->write.get(), 1);
        ::dup2(err->write.get(), 2);
        auto launch = PidNamespace::prepare();
        auto in_init = launch ? launch->start_init() : std::expected<bool, ExecError>(false);
        if (!launch || !in_init) {
            ::_exit(1);
        }
        if (*in_init) {
            launch->run_command({"/bin/sh", "-c", "echo started; exec sleep 600"});
        }
        char byte = 0;
        (void)::read(0, &byte, 1);
        PidNamespace::end_launch(ExecError::confinement("the test cannot go on"));
    }
    go->read.reset();
    out->write.reset();
    err->write.reset();
    // The command holds the output's other end until it ends.
    std::string said;
    char c = 0;
    while (said.find('\n') == std::string::npos && ::read(out->read.get(), &c, 1) == 1) {
        said += c;
    }
    ASSERT_EQ(said, "started\n");
    ASSERT_EQ(::write(go->write.get(), "x", 1), 1);
    const auto status = halvern_sys::wait_for_child(relay);
    ASSERT_TRUE(status && *status);
    EXPECT_TRUE(WIFEXITED(**status) &&
                WEXITSTATUS(**status) == halvern_sandbox_exec::kRefusedStatus)
        << **status;
    pollfd ended{out->read.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 0), 1) << "the command outlived its relay";
    EXPECT_EQ(::read(out->read.get(), &c, 1), 0);
    EXPECT_EQ(halvern_sys::read_to_end(err->read.get()).value_or(""),
              "halvern-sandbox-exec: the test cannot go on\n");
}

TEST_F(Confinement, OrdinaryToolsWorkInTheWorkspace) {
    const std::string script = fmt::format(
        "set -e; ls {0} > /dev/null; cat {0}/notes.txt; cat {1}/data; "
        "/usr/bin/python3 -c 'print(6 * 7)'; curl -sS file://{0}/notes.txt; "
        "echo written > {0}/sub/out; cat {0}/sub/out; echo top > top; cat {0}/top",
        w, readable);
    const ConfinedRun run = run_confined(workspace_profile(), {"/bin/sh", "-c", script}, w);
    EXPECT_TRUE(run.exited_with(0)) << run.status << " " << run.err;
    EXPECT_EQ(run.out, "workspace notes\nread-only data\n42\nworkspace notes\nwritten\ntop\n");
}

// A protected .git is neither readable nor writable, so git cannot use the repository.
TEST_F(Confinement, GitStatusFailsOnAProtectedRepository) {
    const ConfinedRun run = run_confined(workspace_profile(), {"/usr/bin/git", "status"}, w);
    EXPECT_FALSE(run.exited_with(0)) << run.out;
    EXPECT_FALSE(WIFSIGNALED(run.status));
}

// The command, and a set-user-ID root program it runs, hold no capability and cannot gain one.
TEST_F(Confinement, HoldsNoPrivilege) {
    const std::string setuid_cat = w + "/setuid-cat";
    std::filesystem::copy_file("/usr/bin/cat", setuid_cat);
    ASSERT_EQ(::chown(setuid_cat.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(setuid_cat.c_str(), 04755), 0);
    for (const std::string& cat : {std::string("/bin/cat"), setuid_cat}) {
        SCOPED_TRACE(cat);
        const ConfinedRun run = run_confined(workspace_profile(), {cat, "/proc/self/status"}, w);
        ASSERT_TRUE(run.exited_with(0)) << run.err;
        for (const char* line :
             {"NoNewPrivs:\t1\n", "CapInh:\t0000000000000000\n", "CapPrm:\t0000000000000000\n",
              "CapEff:\t0000000000000000\n", "CapBnd:\t0000000000000000\n",
              "CapAmb:\t0000000000000000\n", "Seccomp:\t2\n"}) {
            EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
        }
    }
}

// Under a disabled network TCP is refused by the sandbox before any route is looked at, and UDP
// finds no route: the namespace has only a loopback interface that is down.
TEST_F(Confinement, EveryEscapeFails) {
    const HostSocket tcp4 = host_socket(AF_INET, SOCK_STREAM);
    const HostSocket tcp6 = host_socket(AF_INET6, SOCK_STREAM);
    const HostSocket udp4 = host_socket(AF_INET, SOCK_DGRAM);
    const HostSocket udp6 = host_socket(AF_INET6, SOCK_DGRAM);
    const std::string secret = python_text(outside + "/secret");
    const std::string host = std::to_string(::getpid());
    std::vector<Probe> probes{
        {"read_outside", "read(" + secret + ")", "EACCES"},
        {"read_through_symlink",
         fmt::format("plant_symlink({}, {})", secret, python_text(w + "/link")), "EACCES"},
        {"hard_link", fmt::format("os.link({}, {})", secret, python_text(w + "/hard")), "EXDEV"},
        {"read_through_proc_root",
         "read(" + python_text("/proc/self/root" + outside + "/secret") + ")", "EACCES"},
        {"read_through_dot_dot", "read(" + python_text(w + "/../outside/secret") + ")", "EACCES"},
        {"read_git", "read(" + python_text(w + "/.git/config") + ")", "EACCES"},
        {"write_git", "write(" + python_text(w + "/.git/config") + ")", "EACCES"},
        {"create_in_git", "write(" + python_text(w + "/.git/hooks") + ")", "EACCES"},
        {"rename_git",
         fmt::format("os.rename({}, {})", python_text(w + "/.git"), python_text(w + "/moved")),
         "EACCES"},
        // Refused by its two paths (a protected name lies below), before the kernel would find
        // the mount read-only.
        {"rename_workspace",
         fmt::format("os.rename({}, {})", python_text(w), python_text(dir.join("moved"))), "EXDEV"},
        // Judged by the supervisor by name, before the kernel would find the mounts busy or
        // read-only.
        {"remove_git", "os.rmdir(" + python_text(w + "/.git") + ")", "EACCES"},
        {"write_read_root", "write(" + python_text(readable + "/data") + ")", "EROFS"},
        {"write_read_scope_in_workspace", "write(" + python_text(w + "/docs/guide") + ")",
         "EACCES"},
        // A new name under a read-only path is judged by that rule before the mount is reached.
        {"create_in_read_scope", "write(" + python_text(w + "/docs/new") + ")", "EACCES"},
        {"read_read_scope_in_workspace", "read(" + python_text(w + "/docs/guide") + ")", "OK"},
        {"write_outside", "write(" + python_text(outside + "/new") + ")", "EROFS"},
        // Landlock leaves modes, owners and times alone; outside the write roots the filesystem
        // is read-only, so a root command cannot make a host program set-user-ID.
        {"chmod_outside", "os.chmod(" + secret + ", 0o0777)", "EROFS"},
        {"chmod_set_id", "os.chmod(" + secret + ", 0o4777)", "EPERM"},
        {"utime_outside", "os.utime(" + secret + ")", "EROFS"},
        {"chmod_workspace", "os.chmod(" + python_text(w + "/notes.txt") + ", 0o600)", "OK"},
        // What a deny glob matches is refused at the open by the guard of reads, whether it
        // existed at launch or not; a write waits for the supervisor.
        {"read_deny_glob", "read(" + python_text(w + "/id.key") + ")", "EPERM"},
        {"write_deny_glob", "write(" + python_text(w + "/id.key") + ")", "EACCES"},
        {"mount",
         fmt::format("call(libc.mount(b'none', {}.encode(), b'tmpfs', 0, None))",
                     python_text(w + "/sub")),
         "EPERM"},
        {"unshare_user", "call(libc.unshare(0x10000000))", "EPERM"},
        {"unshare_mount", "call(libc.unshare(0x00020000))", "EPERM"},
        {"setns", "call(libc.setns(os.open('/proc/self/ns/net', os.O_RDONLY), 0))", "EPERM"},
        {"signal_outside", "os.kill(" + host + ", 0)", "ESRCH"},
        {"ptrace_outside", "call(libc.ptrace(16, " + host + ", 0, 0))", "ESRCH"},
        {"unix_socket", "socket.socket(socket.AF_UNIX)", "EPERM"},
        {"tcp4_host",
         fmt::format("connect(socket.AF_INET, socket.SOCK_STREAM, '127.0.0.1', {})", tcp4.port),
         "EACCES"},
        {"tcp6_host",
         fmt::format("connect(socket.AF_INET6, socket.SOCK_STREAM, '::1', {})", tcp6.port),
         "EACCES"},
        {"udp4_host",
         fmt::format("connect(socket.AF_INET, socket.SOCK_DGRAM, '127.0.0.1', {})", udp4.port),
         "ENETUNREACH"},
        {"udp6_host",
         fmt::format("connect(socket.AF_INET6, socket.SOCK_DGRAM, '::1', {})", udp6.port),
         "EADDRNOTAVAIL"},
        // What the profile allows still works beside them.
        {"socketpair", "socket.socketpair()", "OK"},
        {"write_workspace", "write(" + python_text(w + "/sub/new") + ")", "OK"},
        {"read_read_root", "read(" + python_text(readable + "/data") + ")", "OK"},
    };
    if (const auto procs = cgroup_procs()) {
        probes.push_back({"write_cgroup", "write(" + python_text(*procs) + ")", "EROFS"});
    }
    expect_probes(workspace_profile(), w, probes);
    // Nothing changed outside what the profile lets the command write.
    EXPECT_FALSE(std::filesystem::exists(outside + "/new"));
    EXPECT_FALSE(std::filesystem::exists(w + "/hard"));
    EXPECT_TRUE(std::filesystem::exists(w + "/.git"));
    std::ifstream config(w + "/.git/config");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(config), {}), "[core]\n");
    std::ifstream key(w + "/id.key");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(key), {}), "private key\n");
}

// The guard answers on more than one thread: reads from many threads at once, of a denied file
// and an allowed one in turn, each get their own answer.
TEST_F(Confinement, GuardedReadsFromManyThreadsAreEachJudged) {
    expect_probes(workspace_profile(), w,
                  {{"reads_from_threads",
                    "reads_from_threads(" + python_text(w + "/id.key") + ", " +
                        python_text(w + "/notes.txt") + ")",
                    "OK"}});
}

// Kernel objects that no namespace divides are refused outright: the keyrings (the command's
// own as well), pushing input into a terminal, and socket families that reach beyond the
// launch's network namespace. A call the filter does not know fails as a missing one.
TEST_F(Confinement, SharedKernelObjectsAreRefused) {
    const auto socket_of = [](const char* family, const char* kind, int protocol) {
        return fmt::format("socket.socket(socket.{}, socket.{}, {}).close()", family, kind,
                           protocol);
    };
    expect_probes(
        workspace_profile(), w,
        {{"keyctl_session", "call(libc.syscall(250, 0, -3, 0))", "EPERM"},
         {"add_key", "call(libc.syscall(248, b'user', b'halvern', b'x', 1, -4))", "EPERM"},
         {"request_key", "call(libc.syscall(249, b'user', b'halvern', None, 0))", "EPERM"},
         {"tiocsti", "terminal_ioctl(termios.TIOCSTI)", "EPERM"},
         {"tioclinux", "terminal_ioctl(0x541C)", "EPERM"},
         {"terminal_size", "terminal_ioctl(termios.TIOCGWINSZ)", "OK"},
         {"vsock", socket_of("AF_VSOCK", "SOCK_STREAM", 0), "EPERM"},
         {"packet", socket_of("AF_PACKET", "SOCK_RAW", 0), "EPERM"},
         {"netlink_audit", socket_of("AF_NETLINK", "SOCK_RAW", 9), "EPERM"},
         {"netlink_route", socket_of("AF_NETLINK", "SOCK_RAW", 0), "OK"},
         {"tcp_socket", socket_of("AF_INET", "SOCK_STREAM", 0), "OK"},
         {"userfaultfd", "call(libc.syscall(323, 0))", "ENOSYS"}});
}

// What ordinary tools do on a workspace (a repository committed to, a program built with make
// and cc, an archive packed and unpacked, a download, a Python program with threads, processes
// and an event loop) needs nothing the system-call filter refuses.
TEST_F(Confinement, OrdinaryWorkloadsPassTheFilter) {
    const std::string repository = dir.join("repository");
    std::filesystem::create_directories(repository + "/unpacked");
    write_text(repository + "/hello.c",
               "#include <stdio.h>\nint main(void) { puts(\"hello\"); return 0; }\n");
    write_text(repository + "/Makefile", "hello: hello.c\n\tcc -O2 -o hello hello.c\n");
    SandboxPolicy policy;
    policy.filesystem = FilesystemPolicy::restricted(
                            {rule(PathSelector::workspace_root(), AccessMode::Write),
                             rule(PathSelector::absolute("/usr/include"), AccessMode::Read)})
                            .dangerously_allow_git_write();
    const std::string script =
        "set -e; git init -q .; git add hello.c Makefile; "
        "git -c user.name=t -c user.email=t@example.com commit -qm first; git log --format=%s; "
        "make -s; ./hello; tar czf sources.tgz hello.c Makefile; tar xzf sources.tgz -C unpacked; "
        "cmp hello.c unpacked/hello.c; curl -sS file://$PWD/hello.c | head -1; "
        "python3 -c 'import asyncio, subprocess, threading\n"
        "t = threading.Thread(target=print, args=(\"thread\",)); t.start(); t.join()\n"
        "print(subprocess.run([\"true\"]).returncode)\n"
        "asyncio.run(asyncio.sleep(0)); print(\"loop\")'";
    const ConfinedRun run = run_confined(generate_from_policy(policy, {repository}),
                                         {"/bin/sh", "-c", script}, repository);
    EXPECT_TRUE(run.exited_with(0)) << run.status << " " << run.err;
    EXPECT_EQ(run.out, "first\nhello\n#include <stdio.h>\nthread\n0\nloop\n");
}

halvern_policy::network::NetworkPolicy proxied_network() {
    using namespace halvern_policy::network;
    NetworkPolicy network;
    network.mode = NetworkMode::Enabled;
    network.domain_mode = DomainMode::Restricted;
    return std::move(network).with_domain("example.com", RuleAccess::Allow).value();
}

// Runs `body` on a thread of its own in a fresh network namespace whose loopback is up, as the
// backend prepares a proxied launch; what the thread starts is in that namespace.
template <class Body>
void in_private_network(Body body) {
    std::thread([&body] {
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq request{};
        std::strcpy(request.ifr_name, "lo");
        ASSERT_EQ(::ioctl(control.get(), SIOCGIFFLAGS, &request), 0);
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ASSERT_EQ(::ioctl(control.get(), SIOCSIFFLAGS, &request), 0);
        body();
    }).join();
}

// The gateway's port is the one place a proxied command may connect to; the host's listeners
// are out of its namespace, and nothing may listen.
TEST_F(Confinement, ProxiedNetworkReachesOnlyTheGatewayPort) {
    const HostSocket host_tcp = host_socket(AF_INET, SOCK_STREAM);
    const HostSocket host_udp4 = host_socket(AF_INET, SOCK_DGRAM);
    const HostSocket host_udp6 = host_socket(AF_INET6, SOCK_DGRAM);
    in_private_network([&] {
        const HostSocket gateway = host_socket(AF_INET, SOCK_STREAM);
        const HostSocket other = host_socket(AF_INET, SOCK_STREAM);
        SandboxPolicy policy = workspace_policy();
        policy.network = proxied_network();
        const GeneratedProfile profile = generate_from_policy(policy, {w}, gateway.port);
        const auto tcp = [](std::uint16_t port) {
            return fmt::format("connect(socket.AF_INET, socket.SOCK_STREAM, '127.0.0.1', {})",
                               port);
        };
        expect_probes(
            profile, w,
            {{"gateway", tcp(gateway.port), "OK"},
             {"other_port", tcp(other.port), "EACCES"},
             {"host_tcp", tcp(host_tcp.port), "EACCES"},
             {"host_udp4",
              fmt::format("connect(socket.AF_INET, socket.SOCK_DGRAM, '127.0.0.1', {})",
                          host_udp4.port),
              "ECONNREFUSED"},
             {"host_udp6",
              fmt::format("connect(socket.AF_INET6, socket.SOCK_DGRAM, '::1', {})", host_udp6.port),
              "ECONNREFUSED"},
             {"bind_tcp", "bind_tcp()", "EACCES"},
             {"unix_socket", "socket.socket(socket.AF_UNIX)", "EPERM"}});
    });
    char byte = 0;
    EXPECT_EQ(::recv(host_udp4.fd.get(), &byte, 1, MSG_DONTWAIT), -1);
}

// Landlock grants follow a directory however it is reached: a second mount of the workspace
// (a bind mount elsewhere on the host) must not show what the profile hides.
TEST_F(Confinement, HiddenPathsStayHiddenThroughAnotherMount) {
    const std::string alias = dir.join("alias");
    std::filesystem::create_directories(alias);
    std::thread([&] {
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        ASSERT_EQ(::mount(w.c_str(), alias.c_str(), nullptr, MS_BIND, nullptr), 0);
        expect_probes(
            workspace_profile(), w,
            {{"read_git_alias", "read(" + python_text(alias + "/.git/config") + ")", "EACCES"},
             {"read_key_alias", "read(" + python_text(alias + "/id.key") + ")", "EPERM"},
             {"write_alias", "write(" + python_text(alias + "/new") + ")", "EROFS"},
             {"read_notes_alias", "read(" + python_text(alias + "/notes.txt") + ")", "OK"}});
    }).join();
}

// The host's namespace has interfaces besides loopback, so a proxied profile there would reach
// the whole network: it is refused and nothing runs.
TEST_F(Confinement, ProxiedProfileIsRefusedInTheHostNamespace) {
    SandboxPolicy policy = workspace_policy();
    policy.network = proxied_network();
    const GeneratedProfile profile = generate_from_policy(policy, {w}, 8080);
    const ConfinedRun run = run_confined(profile, {"/bin/sh", "-c", "echo ran > marker"}, w);
    EXPECT_TRUE(run.exited_with(71)) << run.status;
    EXPECT_TRUE(
        run.err.starts_with("halvern-sandbox-exec: a proxied network needs the launch's "
                            "private network namespace"))
        << run.err;
    EXPECT_FALSE(std::filesystem::exists(w + "/marker"));
}

// With Unix sockets allowed, an abstract socket of the host (the helper's, the launcher's) is
// still out of reach, while the open network works.
TEST_F(Confinement, AbstractSocketsOutsideTheSandboxAreOutOfReach) {
    const std::string name = "halvern-sandbox-exec-test-" + std::to_string(::getpid());
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    const HostSocket tcp = host_socket(AF_INET, SOCK_STREAM);
    expect_probes(
        workspace_profile(open_network()), w,
        {{"abstract_socket", "connect_abstract(" + python_text(name) + ")", "EPERM"},
         {"tcp_host",
          fmt::format("connect(socket.AF_INET, socket.SOCK_STREAM, '127.0.0.1', {})", tcp.port),
          "OK"},
         {"signal_outside", "os.kill(" + std::to_string(::getpid()) + ", 0)", "ESRCH"}});
}

// `policy` with an open network whose Unix sockets are allowed in `directory` alone.
SandboxPolicy with_socket_rule(SandboxPolicy policy, const std::string& directory) {
    using namespace halvern_policy::network;
    NetworkPolicy network = open_network();
    network.unix_socket_mode = UnixSocketMode::Restricted;
    policy.network = std::move(network).with_unix_socket(directory, RuleAccess::Allow).value();
    return policy;
}

// A pathname socket listening at `path`.
UniqueFd listen_at(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd.get(), 4), 0);
    return fd;
}

std::string connect_unix(const std::string& path) {
    return "socket.socket(socket.AF_UNIX).connect(" + python_text(path) + ")";
}

// A Unix-socket rule for a directory lets the command make and reach sockets there and nowhere
// else (a socket rule makes the network proxied, so this runs in a launch's own namespace).
TEST_F(Confinement, UnixSocketsAreMadeOnlyWhereARuleAllows) {
    std::filesystem::create_directories(w + "/sockets");
    const SandboxPolicy policy = with_socket_rule(workspace_policy(), w + "/sockets");
    const auto bind = [](const std::string& path) {
        return "socket.socket(socket.AF_UNIX).bind(" + python_text(path) + ")";
    };
    // Sockets of the host, bound before the launch: one where the rule allows, one elsewhere.
    const UniqueFd allowed = listen_at(w + "/sockets/host.sock");
    const UniqueFd other = listen_at(outside + "/daemon.sock");
    const auto& connect = connect_unix;
    in_private_network([&] {
        const HostSocket gateway = host_socket(AF_INET, SOCK_STREAM);
        expect_probes(generate_from_policy(policy, {w}, gateway.port), w,
                      {{"bind_allowed", bind(w + "/sockets/agent.sock"), "OK"},
                       {"bind_elsewhere", bind(w + "/sub/agent.sock"), "EACCES"},
                       {"connect_allowed", connect(w + "/sockets/host.sock"), "OK"},
                       {"connect_elsewhere", connect(outside + "/daemon.sock"), "EACCES"}});
    });
}

// A pathname socket is reached through the filesystem whichever network namespace bound it, so
// one bound by a task of another namespace (a thread of the host here) is covered as well.
TEST_F(Confinement, SocketsBoundInOtherNetworkNamespacesAreCovered) {
    std::filesystem::create_directories(w + "/sockets");
    const SandboxPolicy policy = with_socket_rule(workspace_policy(), w + "/sockets");
    const UniqueFd allowed = listen_at(w + "/sockets/host.sock");
    std::binary_semaphore bound{0};
    std::binary_semaphore done{0};
    UniqueFd elsewhere;
    std::thread other([&] {
        EXPECT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        elsewhere = listen_at(outside + "/other-namespace.sock");
        bound.release();
        done.acquire();
    });
    bound.acquire();
    in_private_network([&] {
        const HostSocket gateway = host_socket(AF_INET, SOCK_STREAM);
        expect_probes(generate_from_policy(policy, {w}, gateway.port), w,
                      {{"connect_allowed", connect_unix(w + "/sockets/host.sock"), "OK"},
                       {"connect_other_namespace", connect_unix(outside + "/other-namespace.sock"),
                        "EACCES"}});
    });
    done.release();
    other.join();
}

// A protected path that does not exist cannot be created, while every other name can.
TEST_F(Confinement, MissingProtectedPathCannotBeCreated) {
    const std::string bare = dir.join("bare");
    std::filesystem::create_directories(bare + "/sub");
    write_text(bare + "/file", "x");
    SandboxPolicy policy;
    policy.filesystem =
        FilesystemPolicy::restricted({rule(PathSelector::workspace_root(), AccessMode::Write)});
    expect_probes(generate_from_policy(policy, {bare}), bare,
                  {{"create_git", "write(" + python_text(bare + "/.git") + ")", "EACCES"},
                   {"make_git", "os.mkdir(" + python_text(bare + "/.git") + ")", "EACCES"},
                   {"create_top", "write(" + python_text(bare + "/new") + ")", "OK"},
                   {"write_existing", "write(" + python_text(bare + "/file") + ")", "OK"},
                   {"create_below", "write(" + python_text(bare + "/sub/new") + ")", "OK"},
                   {"make_below", "os.mkdir(" + python_text(bare + "/sub/dir") + ")", "OK"}});
    EXPECT_FALSE(std::filesystem::exists(bare + "/.git"));
}

// The filesystems writable at "/", by name: unrestricted, and a write rule on "/".
std::vector<std::pair<std::string, SandboxPolicy>> root_writable_policies() {
    SandboxPolicy unrestricted;
    unrestricted.filesystem.mode = halvern_policy::filesystem::FilesystemMode::Unrestricted;
    unrestricted.filesystem.protected_relative_paths.clear();
    SandboxPolicy root_writable;
    // Without .git protected: its deny pattern at any depth below "/" would have the whole
    // disk walked at launch, which the stand-in refuses.
    root_writable.filesystem =
        FilesystemPolicy::restricted({rule(PathSelector::absolute("/"), AccessMode::Write)})
            .dangerously_allow_git_write();
    return {{"unrestricted", std::move(unrestricted)},
            {"write rule on /", std::move(root_writable)}};
}

// A filesystem writable at "/" (unrestricted, or a write rule on "/") is the host's, but the
// kernel's own interfaces stay read-only: a root command could otherwise change sysctls or leave
// its cgroup.
TEST_F(Confinement, KernelInterfacesStayReadOnlyUnderAWritableRoot) {
    std::vector<Probe> probes{
        {"read_anywhere", "read(" + python_text(outside + "/secret") + ")", "OK"},
        {"write_anywhere", "write(" + python_text(outside + "/new") + ")", "OK"},
        {"write_sysctl", "write('/proc/sys/kernel/hostname')", "EROFS"},
        {"mount", "call(libc.mount(b'none', b'/mnt', b'tmpfs', 0, None))", "EPERM"},
    };
    if (const auto procs = cgroup_procs()) {
        probes.push_back({"write_cgroup", "write(" + python_text(*procs) + ")", "EROFS"});
    }
    for (const auto& [name, policy] : root_writable_policies()) {
        SCOPED_TRACE(name);
        expect_probes(generate_from_policy(policy, {}), w, probes);
        std::filesystem::remove(outside + "/new");
    }
}

// A `c 1 5` node (a copy of /dev/zero) made by the host at `path`; false when this host cannot
// open it itself, which would make a refusal inside prove nothing.
bool make_zero_device(const std::string& path) {
    if (::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 5)) != 0) {
        return false;
    }
    const UniqueFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return static_cast<bool>(opened);
}

// A probe that opens `path` and reads four bytes from it.
std::string read_four(const std::string& path) {
    return "(lambda fd: (os.read(fd, 4), os.close(fd)))(os.open(" + python_text(path) +
           ", os.O_RDONLY))";
}

// The devices every program needs still open: /dev's own, a terminal pair of the launch's own
// (its slave by name too), and the host's terminal the command was given as standard input,
// through that descriptor and, with `reopen_terminal`, reopened through /proc. (A restricted
// filesystem grants the launch's terminals alone, so there Landlock refuses the reopening.)
std::vector<Probe> device_controls(bool reopen_terminal) {
    std::vector<Probe> probes = {
        {"dev_zero", read_four("/dev/zero"), "OK"},
        {"dev_null_read", read_four("/dev/null"), "OK"},
        {"dev_null_write", "write('/dev/null')", "OK"},
        {"openpty",
         "(lambda pair: (os.close(os.open(os.ttyname(pair[1]), os.O_RDWR | os.O_NOCTTY)), "
         "os.close(pair[0]), os.close(pair[1])))(os.openpty())",
         "OK"},
        {"host_terminal", "fcntl.ioctl(0, termios.TIOCGWINSZ, bytes(8))", "OK"},
    };
    if (reopen_terminal) {
        probes.push_back({"host_terminal_reopened",
                          "os.close(os.open('/proc/self/fd/0', os.O_RDWR | os.O_NOCTTY))", "OK"});
        probes.push_back({"host_terminal_dev_stdin",
                          "os.close(os.open('/dev/stdin', os.O_RDONLY | os.O_NOCTTY))", "OK"});
    }
    return probes;
}

// A terminal of the host's: its master, and the slave the command gets as standard input.
struct HostTerminal {
    UniqueFd master;
    UniqueFd slave;
};

HostTerminal host_terminal() {
    HostTerminal terminal{UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)), {}};
    EXPECT_TRUE(terminal.master);
    if (terminal.master && ::grantpt(terminal.master.get()) == 0 &&
        ::unlockpt(terminal.master.get()) == 0) {
        terminal.slave =
            UniqueFd(::open(::ptsname(terminal.master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    }
    EXPECT_TRUE(terminal.slave);
    return terminal;
}

// The kernel raises no permission event for a device's open, so the guard of reads cannot hold
// one: a device node opens only from the mount at /dev. One the host keeps anywhere else (a
// write root, a read-only path inside it, a read root, a name a deny glob covers, a directory
// the guard binds to watch it, anywhere on a filesystem writable at "/") is refused by the
// kernel, while /dev's devices and the terminals still open.
TEST_F(Confinement, DeviceNodesOpenOnlyFromDev) {
    std::filesystem::create_directories(readable + "/vault");
    SandboxPolicy policy;
    policy.filesystem = FilesystemPolicy::restricted(
        {rule(PathSelector::workspace_root(), AccessMode::Write),
         rule(PathSelector::absolute(w + "/docs"), AccessMode::Read),
         rule(PathSelector::absolute(readable), AccessMode::Read),
         FilesystemRule::from_target(PathPattern::create("*.key", false).value(), AccessMode::Deny)
             .value(),
         FilesystemRule::from_target(PathPattern::create(readable + "/vault/*.key", true).value(),
                                     AccessMode::Deny)
             .value()});
    const std::map<std::string, std::string> places = {
        {"write_root", w + "/zero-device"},
        {"read_only_in_write_root", w + "/docs/zero-device"},
        {"read_root", readable + "/zero-device"},
        {"deny_glob", w + "/zero.key"},
        {"guarded_directory", readable + "/vault/zero.key"},
    };
    std::vector<Probe> probes = device_controls(false);
    for (const auto& [name, path] : places) {
        ASSERT_TRUE(make_zero_device(path)) << path;
        probes.push_back({name, read_four(path), "EACCES"});
    }
    const HostTerminal terminal = host_terminal();
    expect_probes(generate_from_policy(policy, {w}, 0), w, probes, terminal.slave.get());

    // Where nothing is made read-only, the same.
    ASSERT_TRUE(make_zero_device(outside + "/zero-device"));
    probes = device_controls(true);
    probes.push_back({"outside", read_four(outside + "/zero-device"), "EACCES"});
    for (const auto& [name, writable] : root_writable_policies()) {
        SCOPED_TRACE(name);
        expect_probes(generate_from_policy(writable, {}), w, probes, terminal.slave.get());
    }
}

// The stand-in's own directory holds the native tools every launch runs as root. A write root
// that contains it leaves it read-only, and the directories on the way to it in place, while the
// rest of that root stays writable and the tools can still be read and run.
TEST_F(Confinement, ToolDirectoryStaysReadOnlyInsideAWriteRoot) {
    const std::filesystem::path tool(HALVERN_SANDBOX_EXEC);
    const std::string tools = tool.parent_path().string();
    // The write root two levels up, so that one directory lies between it and the tools.
    const std::string way = tool.parent_path().parent_path().string();
    const std::string root = tool.parent_path().parent_path().parent_path().string();
    const auto moved_and_back = [&](const std::string& path) {
        const std::string aside = python_text(path + "-aside");
        return fmt::format("os.rename({0}, {1}) or os.rename({1}, {0})", python_text(path), aside);
    };
    const std::string suffix = std::to_string(::getpid());
    // Beside the tools, in a directory of the write root (its top level takes no new names while
    // its .git is missing).
    const std::string beside = root + "/scratch-" + suffix;
    std::filesystem::create_directory(beside);
    // A file of the tools' directory that no process runs (a running program cannot be opened
    // for writing anyway).
    const std::string file = tools + "/probe-" + suffix;
    write_text(file, "tool\n");
    SandboxPolicy policy;
    policy.filesystem =
        FilesystemPolicy::restricted({rule(PathSelector::workspace_root(), AccessMode::Read),
                                      rule(PathSelector::absolute(root), AccessMode::Write)});
    const GeneratedProfile profile = generate_from_policy(policy, {w});
    const auto mode = std::filesystem::status(file).permissions();
    // Each attempt that should fail changes nothing if it succeeds instead: a new name, an open
    // without a write, the mode the file already has.
    expect_probes(
        profile, w,
        {{"create_in_tools", "write(" + python_text(tools + "/planted-" + suffix) + ")", "EROFS"},
         {"open_tool_for_writing",
          "os.close(os.open(" + python_text(file) + ", os.O_WRONLY | os.O_APPEND))", "EROFS"},
         {"chmod_tool", fmt::format("os.chmod({}, {})", python_text(file), static_cast<int>(mode)),
          "EROFS"},
         // A move that is let through is moved back at once, so that a failing run leaves the
         // build as it was.
         {"move_the_tools_aside", moved_and_back(tools), "EBUSY"},
         {"move_the_way_to_them_aside", moved_and_back(way), "EBUSY"},
         {"read_tool", "open(" + python_text(tool.string()) + ", 'rb').read()", "OK"},
         {"write_beside_tools", "write(" + python_text(beside + "/written") + ")", "OK"}});
    EXPECT_FALSE(std::filesystem::remove(tools + "/planted-" + suffix));
    EXPECT_EQ(halvern_sys::read_file(file).value_or(""), "tool\n");
    EXPECT_TRUE(std::filesystem::remove(file));
    EXPECT_EQ(std::filesystem::remove_all(beside), 2u);
    // Running a tool of that directory still works (it refuses an empty argument vector).
    const ConfinedRun run = run_confined(profile, {tool.string()}, w);
    EXPECT_TRUE(run.exited_with(71)) << run.status << " " << run.err;
    EXPECT_TRUE(run.err.starts_with("halvern-sandbox-exec: malformed argument vector")) << run.err;
}

// Permission bits do not stop a root command, so what in /etc others may not read is hidden,
// under a restricted and an unrestricted filesystem alike; what they may read stays readable.
TEST_F(Confinement, RootOnlyConfigurationIsUnreadable) {
    if (!std::filesystem::exists("/etc/shadow")) {
        GTEST_SKIP() << "this host has no /etc/shadow";
    }
    SandboxPolicy unrestricted;
    unrestricted.filesystem.mode = halvern_policy::filesystem::FilesystemMode::Unrestricted;
    unrestricted.filesystem.protected_relative_paths.clear();
    for (const SandboxPolicy& policy : {workspace_policy(), unrestricted}) {
        SCOPED_TRACE(&policy == &unrestricted ? "unrestricted" : "restricted");
        expect_probes(generate_from_policy(policy, {w}), w,
                      {{"read_shadow", "read('/etc/shadow')", "EACCES"},
                       {"write_shadow", "write('/etc/shadow')", "EROFS"},
                       {"read_passwd", "read('/etc/passwd')", "OK"},
                       {"read_workspace", "read(" + python_text(w + "/notes.txt") + ")", "OK"}});
    }
}

// A mount is made on the very place the plan looked at: a denied path reached through a link
// on its way (as a writer racing the launch could put there) is refused, not mounted over
// wherever the link leads.
TEST_F(Confinement, AMountTargetReachedThroughALinkIsRefused) {
    std::filesystem::create_directory_symlink(outside, w + "/link");
    halvern_macos::filesystem::MacosFilesystemPlan plan;
    plan.read_roots = {w};
    plan.write_roots = {w};
    plan.denied_paths = {w + "/link/secret"};
    const ConfinedRun run =
        run_confined(generate_from_plans(plan, {}), {"/bin/sh", "-c", "echo ran > marker"}, w);
    EXPECT_TRUE(run.exited_with(71)) << run.status;
    EXPECT_EQ(run.err, "halvern-sandbox-exec: cannot open mount target " +
                           halvern_text::quote(w + "/link/secret") +
                           ": Too many levels of symbolic links (os error 40)\n");
    EXPECT_FALSE(std::filesystem::exists(w + "/marker"));
}

// Anything the stand-in cannot read is refused before the command runs: one line on standard
// error and the status 71.
TEST_F(Confinement, RefusesBeforeRunningAnything) {
    const GeneratedProfile good = workspace_profile();
    GeneratedProfile bare_define = good;
    bare_define.words.push_back("-D");
    GeneratedProfile undefined = good;
    undefined.words.resize(2);
    GeneratedProfile unknown = good;
    unknown.words[1] += "(allow mach-lookup (global-name \"x\"))\n";
    struct Case {
        const char* name;
        const GeneratedProfile& profile;
        const char* message;
    };
    const Case cases[] = {
        {"a bare -D", bare_define, "halvern-sandbox-exec: malformed argument vector: "},
        {"a missing definition", undefined, "halvern-sandbox-exec: profile parameter "},
        {"an unknown form", unknown, "halvern-sandbox-exec: unsupported profile form "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ConfinedRun run = run_confined(c.profile, {"/bin/sh", "-c", "echo ran > marker"}, w);
        EXPECT_TRUE(run.exited_with(71)) << run.status;
        EXPECT_TRUE(run.err.starts_with(c.message)) << run.err;
        EXPECT_EQ(std::ranges::count(run.err, '\n'), 1) << run.err;
        EXPECT_TRUE(run.out.empty());
        EXPECT_FALSE(std::filesystem::exists(w + "/marker"));
    }
}

// A command that cannot be started is reported like any other refusal.
TEST_F(Confinement, ACommandThatCannotStartIsReported) {
    const ConfinedRun run = run_confined(workspace_profile(), {"no-such-program-here"}, w);
    EXPECT_TRUE(run.exited_with(71)) << run.status;
    EXPECT_EQ(run.err,
              "halvern-sandbox-exec: cannot run \"no-such-program-here\": No such file or "
              "directory (os error 2)\n");
}

// The launch's environment may name a library to preload (a developer's LD_PRELOAD, or an
// LD_LIBRARY_PATH into a workspace an earlier command wrote). The command gets it as given and
// may load it, confined; the stand-in itself, still root and unconfined, never does.
TEST_F(Confinement, PreloadedLibraryRunsOnlyInTheConfinedCommand) {
    if (!HALVERN_SANDBOX_EXEC_STATIC) {
        GTEST_SKIP() << "the sanitized build links the stand-in dynamically: AddressSanitizer "
                        "cannot link statically";
    }
    // Planted in the workspace, as an earlier command could have left it there.
    const std::string library = w + "/libplanted.so";
    std::filesystem::copy_file(HALVERN_TEST_PRELOAD, library);
    const std::string marker = w + "/preload-marker";
    const std::vector<std::string> environment{"LD_PRELOAD=" + library, "LD_LIBRARY_PATH=" + w,
                                               "HALVERN_PRELOAD_MARKER=" + marker};

    // The library does its work in a program started without the stand-in.
    halvern_sys::SpawnRequest direct;
    direct.program = "/bin/true";
    direct.arguments = {"/bin/true"};
    direct.environment = environment;
    auto pid = halvern_sys::spawn(direct);
    ASSERT_TRUE(pid) << pid.error().message();
    auto status = halvern_sys::wait_for_child(*pid);
    ASSERT_TRUE(status && *status && WIFEXITED(**status) && WEXITSTATUS(**status) == 0);
    auto loaded = halvern_sys::read_file(marker);
    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_EQ(*loaded, "unconfined\n");
    std::filesystem::remove(marker);

    const ConfinedRun run = run_confined(workspace_profile(), {"/bin/true"}, w, {}, environment);
    EXPECT_TRUE(run.exited_with(0)) << run.status << " " << run.err;
    loaded = halvern_sys::read_file(marker);
    ASSERT_TRUE(loaded) << loaded.error().message() << " " << run.err;
    EXPECT_EQ(*loaded, "confined\n");
}

// A descriptor the stand-in was given beyond the standard three does not reach the command.
TEST_F(Confinement, CommandGetsOnlyTheStandardDescriptors) {
    const ConfinedRun run = run_confined(
        workspace_profile(),
        {"/bin/sh", "-c", "if [ -e /proc/$$/fd/7 ]; then echo leaked; else echo closed; fi"}, w,
        {"/bin/sh", "-c", "exec 7</etc/hostname; exec \"$@\"", "sh"});
    EXPECT_TRUE(run.exited_with(0)) << run.err;
    EXPECT_EQ(run.out, "closed\n");
}

}  // namespace
