// Tests of launch sessions with the real helper and a fake launcher.
#include "halvern_macos/process/launchd/session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "halvern_macos/process/launchd/exchange.hpp"
#include "halvern_macos/process/launchd/sweep.hpp"
#include "halvern_network_proxy/config.hpp"
#include "halvern_network_proxy_testing/loopback_dns.hpp"
#include "halvern_platform/cgroup.hpp"
#include "halvern_platform/linux_process.hpp"
#include "halvern_platform_testing/processes.hpp"
#include "halvern_platform_testing/scratch_cgroup.hpp"
#include "halvern_platform_testing/system_requirement.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"
#include "storage_root.hpp"

namespace {

using halvern_platform_testing::directory_names;
using halvern_platform_testing::ends_within;
using halvern_platform_testing::program_in_place;
using halvern_platform_testing::read_text;
using halvern_platform_testing::settled_descriptors;
namespace protocol = halvern_macos::process::protocol;
using halvern_macos::process::ProcessCommand;
using halvern_macos::process::launchd::decode_response;
using halvern_macos::process::launchd::exchange;
using halvern_macos::process::launchd::LaunchError;
using halvern_macos::process::launchd::Session;
using halvern_macos::process::launchd::StdioMode;
using halvern_sys::UniqueFd;
using halvern_text::Duration;
using std::chrono::steady_clock;

const std::string helper = HALVERN_NATIVE_DIR "/halvern-macos-helper";

ProcessCommand shell(std::string script,
                     std::map<std::string, std::optional<std::string>> environment = {}) {
    return ProcessCommand{"/bin/sh", {"-c", std::move(script)}, "/", std::move(environment)};
}

std::expected<Session, LaunchError> launch(const ProcessCommand& command, StdioMode mode,
                                           std::optional<Duration> timeout = std::nullopt,
                                           const std::string& helper_path = helper) {
    return Session::launch(helper_path, command, timeout, mode, mode, mode, std::nullopt,
                           halvern_macos_testing::storage_root());
}

// The helper's answer to Poll.
protocol::Response poll(Session& session) {
    auto reply = exchange(*session.resources->connection, protocol::Poll{});
    EXPECT_TRUE(reply) << reply.error().message();
    auto response = decode_response(*reply);
    EXPECT_TRUE(response) << response.error().message();
    return response ? *response : protocol::Response(protocol::Ready{});
}

std::optional<protocol::Exited> wait_for_exit(Session& session) {
    const auto deadline = steady_clock::now() + std::chrono::seconds(20);
    while (steady_clock::now() < deadline) {
        const auto response = poll(session);
        if (const auto* exited = std::get_if<protocol::Exited>(&response)) {
            return *exited;
        }
        if (!std::holds_alternative<protocol::Running>(response)) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto reason = halvern_platform_testing::job_cgroups_unavailable()) {
            HALVERN_SKIP_WITHOUT_SYSTEM(*reason);
        }
    }

    static std::string job_cgroup(const Session& session) {
        return halvern_platform::cgroup_directory(
                   *halvern_platform::cgroup2_mount(),
                   halvern_platform::job_cgroup_path(::geteuid(), session.resources->job->label))
            .value();
    }
};

// Standard descriptor `target` of this process replaced by `fd` until the value is released.
class Redirect {
  public:
    Redirect(int target, int fd) : target_(target), saved_(::fcntl(target, F_DUPFD_CLOEXEC, 3)) {
        ::dup2(fd, target);
    }
    ~Redirect() { ::dup2(saved_.get(), target_); }

  private:
    int target_;
    UniqueFd saved_;
};

TEST_F(SessionTest, EachStreamModeCarriesTheExactBytes) {
    const auto command = shell("printf out; cat; printf 'e\\0rr' >&2");
    const std::string input("in\0put\n", 7);
    for (const auto mode : {StdioMode::Pipe, StdioMode::Null, StdioMode::Inherit}) {
        SCOPED_TRACE(static_cast<int>(mode));
        std::string output, error;
        std::optional<Session> session;
        if (mode == StdioMode::Inherit) {
            // The command inherits this process's own descriptors 0-2, pipes for the test.
            auto in = halvern_sys::make_pipe().value();
            auto out = halvern_sys::make_pipe().value();
            auto err = halvern_sys::make_pipe().value();
            {
                Redirect redirect_in(0, in.read.get());
                Redirect redirect_out(1, out.write.get());
                Redirect redirect_err(2, err.write.get());
                auto launched = launch(command, mode);
                ASSERT_TRUE(launched) << launched.error().message();
                session.emplace(std::move(*launched));
            }
            in.read.reset();
            out.write.reset();
            err.write.reset();
            ASSERT_TRUE(halvern_sys::write_all(in.write.get(), input));
            in.write.reset();
            output = halvern_sys::read_to_end(out.read.get()).value();
            error = halvern_sys::read_to_end(err.read.get()).value();
        } else {
            auto launched = launch(command, mode);
            ASSERT_TRUE(launched) << launched.error().message();
            session.emplace(std::move(*launched));
        }
        auto& streams = session->streams;
        EXPECT_EQ(streams.stdin.valid(), mode == StdioMode::Pipe);
        EXPECT_EQ(streams.stdout.valid(), mode == StdioMode::Pipe);
        EXPECT_EQ(streams.stderr.valid(), mode == StdioMode::Pipe);
        if (mode == StdioMode::Pipe) {
            ASSERT_TRUE(halvern_sys::write_all(streams.stdin.get(), input));
            streams.stdin.reset();
            output = halvern_sys::read_to_end(streams.stdout.get()).value();
            error = halvern_sys::read_to_end(streams.stderr.get()).value();
        }
        if (mode != StdioMode::Null) {
            EXPECT_EQ(output, "out" + input);
            EXPECT_EQ(error, std::string("e\0rr", 4));
        }
        const auto exited = wait_for_exit(*session);
        ASSERT_TRUE(exited);
        EXPECT_EQ(exited->raw_status, 0);
        EXPECT_FALSE(exited->timed_out);
        const std::string storage = session->resources->job->storage.path();
        const std::string cgroup = job_cgroup(*session);
        const auto finished = session->resources->finish();
        ASSERT_TRUE(finished) << finished.error().message();
        EXPECT_FALSE(std::filesystem::exists(storage));
        EXPECT_FALSE(std::filesystem::exists(cgroup));
    }
}

TEST_F(SessionTest, CommandRunsInItsOwnJobOutsideTheApplication) {
    auto launched = launch(ProcessCommand{"/bin/sleep", {"30"}, "/", {{"A", "1"}, {"B", "x y"}}},
                           StdioMode::Null);
    ASSERT_TRUE(launched) << launched.error().message();
    Session& session = *launched;
    const pid_t pid = static_cast<pid_t>(session.pid);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(poll(session), protocol::Response(protocol::Running{session.pid}));
    auto command = halvern_platform::open_pidfd(pid);
    ASSERT_TRUE(command);

    const std::string proc = "/proc/" + std::to_string(pid);
    // The helper answers as soon as the start returns, before the kernel has laid out the
    // program's environment.
    ASSERT_TRUE(program_in_place(pid));
    EXPECT_EQ(read_text(proc + "/environ"), std::string("A=1\0B=x y\0", 10));
    EXPECT_EQ(settled_descriptors(pid), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_FALSE(halvern_platform_testing::descends_from(pid, ::getpid()));
    const auto& job = *session.resources->job;
    EXPECT_NE(read_text(proc + "/cgroup")
                  .find("0::" + halvern_platform::job_cgroup_path(::geteuid(), job.label) + "\n"),
              std::string::npos);
    EXPECT_TRUE(job.label.starts_with("org.halvern.macos-helper.halvern-macos-launch-"));
    EXPECT_EQ(job.target, "user/" + std::to_string(::geteuid()) + "/" + job.label);
    const std::string storage = job.storage.path();
    EXPECT_EQ(directory_names(storage), (std::vector<std::string>{"helper.log", "helper.plist"}));
    struct stat status {};
    ASSERT_EQ(::stat(storage.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700U);

    const std::string cgroup = job_cgroup(session);
    const auto finished = session.resources->finish();
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_TRUE(ends_within(command->get(), std::chrono::seconds(5)));
    EXPECT_FALSE(std::filesystem::exists(storage));
    EXPECT_FALSE(std::filesystem::exists(cgroup));
    EXPECT_TRUE(session.resources->finish());  // again: nothing left to do
}

TEST_F(SessionTest, DeadlineEndsTheCommand) {
    const auto started = steady_clock::now();
    auto session = launch(ProcessCommand{"/bin/sleep", {"10"}, "/", {}}, StdioMode::Null,
                          Duration::from_millis(200));
    ASSERT_TRUE(session) << session.error().message();
    const auto exited = wait_for_exit(*session);
    ASSERT_TRUE(exited);
    EXPECT_TRUE(exited->timed_out);
    EXPECT_TRUE(WIFSIGNALED(exited->raw_status));
    EXPECT_GE(steady_clock::now() - started, std::chrono::milliseconds(200));
}

TEST_F(SessionTest, ReleasingTheSessionTearsTheLaunchDown) {
    std::string storage, cgroup;
    std::optional<halvern_sys::UniqueFd> command;
    {
        auto session = launch(shell("sleep 30"), StdioMode::Null);
        ASSERT_TRUE(session) << session.error().message();
        storage = session->resources->job->storage.path();
        cgroup = job_cgroup(*session);
        auto pidfd = halvern_platform::open_pidfd(static_cast<pid_t>(session->pid));
        ASSERT_TRUE(pidfd);
        command.emplace(std::move(*pidfd));
    }
    EXPECT_TRUE(ends_within(command->get(), std::chrono::seconds(5)));
    // The recovery thread finishes the teardown after the release has returned.
    const auto deadline = steady_clock::now() + std::chrono::seconds(30);
    while ((std::filesystem::exists(storage) || std::filesystem::exists(cgroup)) &&
           steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(std::filesystem::exists(storage));
    EXPECT_FALSE(std::filesystem::exists(cgroup));
}

TEST_F(SessionTest, AGatewayReservationPutsTheCommandInItsNamespace) {
    const halvern_test::LoopbackDns dns;
    halvern_policy::network::NetworkPolicy network;
    network.mode = halvern_policy::network::NetworkMode::Enabled;
    auto gateway = halvern_macos::network::GatewayRuntime::start(
        halvern_policy_compose::network::EffectiveNetworkPolicy(network, network),
        halvern_network_proxy::config::GatewayConfig::defaults(), dns.source());
    ASSERT_TRUE(gateway) << gateway.error().message();
    UniqueFd reservation_namespace(::ioctl(gateway->reservation(), SIOCGSKNS));
    ASSERT_TRUE(reservation_namespace);
    struct stat expected {};
    ASSERT_EQ(::fstat(reservation_namespace.get(), &expected), 0);

    auto session = Session::launch(helper, ProcessCommand{"/bin/sleep", {"30"}, "/", {}},
                                   std::nullopt, StdioMode::Null, StdioMode::Null, StdioMode::Null,
                                   std::move(*gateway), halvern_macos_testing::storage_root());
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_TRUE(session->resources->gateway.has_value());
    struct stat command_namespace {};
    ASSERT_EQ(
        ::stat(("/proc/" + std::to_string(session->pid) + "/ns/net").c_str(), &command_namespace),
        0);
    EXPECT_EQ(command_namespace.st_ino, expected.st_ino);
    const auto finished = session->resources->finish();
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_FALSE(session->resources->gateway.has_value());
}

TEST_F(SessionTest, ASweepRemovesTheEmptyJobCgroupOfADirectoryWithoutItsJobFile) {
    // A launch whose job file and log someone else unlinked (a command of another storage
    // root's launch that may write this one): its watcher took the storage for removed and
    // ended, so the host's death left the directory and the job's empty cgroup. The sweep that
    // removes the directory removes the cgroup too.
    const halvern_sys::testing::TemporaryDirectory temporary;
    const auto root = halvern_macos::process::launchd::storage::prepare_root(temporary.path());
    ASSERT_TRUE(root) << root.error().message();
    std::string name(halvern_macos::process::launchd::storage_prefix);
    unsigned char random[halvern_macos::process::launchd::storage_suffix_length];
    ASSERT_EQ(::getentropy(random, sizeof random), 0);
    for (const unsigned char byte : random) {
        name.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[byte % 36]);
    }
    const std::string directory = *root + "/" + name;
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    const std::string label = std::string(halvern_macos::process::launchd::label_prefix) + name;
    const auto& mount = *halvern_platform::cgroup2_mount();
    const auto parent =
        halvern_platform::cgroup_directory(mount, halvern_platform::job_cgroup_parent(::geteuid()))
            .value();
    std::filesystem::create_directories(parent);
    const auto cgroup = halvern_platform::cgroup_directory(
                            mount, halvern_platform::job_cgroup_path(::geteuid(), label))
                            .value();
    ASSERT_EQ(::mkdir(cgroup.c_str(), 0755), 0);
    halvern_macos::process::launchd::sweep_storage_root(*root);
    const bool cgroup_left = std::filesystem::exists(cgroup);
    if (cgroup_left) {
        ::rmdir(cgroup.c_str());
    }
    EXPECT_FALSE(std::filesystem::exists(directory));
    EXPECT_FALSE(cgroup_left);
}

TEST_F(SessionTest, HelperMustBeARegularFileAtAnAbsolutePath) {
    halvern_sys::testing::TemporaryDirectory directory;
    const std::string link = directory.join("halvern-macos-helper");
    ASSERT_EQ(::symlink(helper.c_str(), link.c_str()), 0);
    const auto symlinked = launch(shell("true"), StdioMode::Null, std::nullopt, link);
    ASSERT_FALSE(symlinked);
    EXPECT_EQ(symlinked.error().message(),
              "helper executable path is not a UTF-8 regular absolute file: \"" + link + "\"");
    const auto missing =
        launch(shell("true"), StdioMode::Null, std::nullopt, directory.join("none"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "macOS helper Configuration failed: No such file or directory (os error 2)");
    const auto a_directory = launch(shell("true"), StdioMode::Null, std::nullopt, directory.path());
    ASSERT_FALSE(a_directory);
    EXPECT_EQ(a_directory.error().kind(), LaunchError::Kind::HelperPath);
}

TEST_F(SessionTest, CommandThatCannotStartFailsTheLaunch) {
    const auto failed =
        launch(ProcessCommand{"/nonexistent/program", {}, "/", {}}, StdioMode::Pipe);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "macOS helper failed at ProcessStart (native code Some(2)): cannot execute the "
              "program: No such file or directory (os error 2)");
}

TEST_F(SessionTest, CommandThatCannotBeCapturedCreatesNothing) {
    const auto removal = launch(shell("true", {{"A", std::nullopt}}), StdioMode::Pipe);
    ASSERT_FALSE(removal);
    EXPECT_EQ(removal.error().message(),
              "helper command contains an inherited environment removal");
    const auto no_directory =
        launch(ProcessCommand{"/bin/true", {}, std::nullopt, {}}, StdioMode::Pipe);
    ASSERT_FALSE(no_directory);
    EXPECT_EQ(no_directory.error().message(), "helper command has no explicit working directory");
}

}  // namespace

namespace {

// A copy of the helper beside a launcher of the test's own, a shell script that changes what
// bootstrap does and hands the rest to the real launcher. The script records the job file it
// was given, so the test finds the launch's storage and label.
class FakeLauncherTest : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        helper_copy = directory.join("halvern-macos-helper");
        std::filesystem::copy_file(helper, helper_copy);
        record = directory.join("job-file");
        std::ofstream(directory.join("answer.py")) << R"(import socket, struct, sys, time
frames = {"ready": b'{"version":1,"message":"Ready"}',
          "running": b'{"version":1,"message":{"Running":{"pid":1}}}'}
if len(sys.argv) > 2 and sys.argv[2].startswith("fd="):
    listener = socket.socket(fileno=int(sys.argv[2][3:]))
    print("bound", flush=True)
elif len(sys.argv) > 2:
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        listener.bind("\0" + sys.argv[2])
    except OSError:
        print("taken", flush=True)
        sys.exit(0)
    listener.listen(1)
    print("bound", flush=True)
else:
    listener = socket.socket(fileno=3)
if sys.argv[1] == "squat":
    time.sleep(10)
    sys.exit(0)
connection, _ = listener.accept()
def exact(count):
    data = b""
    while len(data) < count:
        more = connection.recv(count - len(data))
        if not more:
            sys.exit(0)
        data += more
    return data
header = exact(24)
exact(struct.unpack("<I", header[20:24])[0])
def entry(key, kind, value):
    return struct.pack("<H", len(key)) + key + bytes([kind]) + value
answer = frames[sys.argv[1]]
body = entry(b"version", 1, struct.pack("<Q", 1)) + \
    entry(b"payload", 2, struct.pack("<I", len(answer)) + answer)
connection.sendall(b"HXP1" + bytes([2, 0, 0, 0]) + header[8:16] +
                   struct.pack("<II", 2, len(body)) + body)
time.sleep(10)
)";
    }

    // The launcher: `bootstrap` runs the given shell text (with $1..$3 as launchctl's words);
    // `bootout` and anything else go to the real launcher.
    void write_launcher(const std::string& bootstrap) {
        const std::string path = directory.join("halvern-launchctl");
        std::ofstream(path) << "#!/bin/sh\nREAL=" << HALVERN_NATIVE_DIR "/halvern-launchctl\n"
                            << "HERE=" << directory.path() << "\n"
                            << "if [ \"$1\" = bootstrap ]; then\n  echo \"$3\" > " << record << "\n"
                            << bootstrap << "\nfi\nexec \"$REAL\" \"$@\"\n";
        ::chmod(path.c_str(), 0700);
    }

    // Shell text for bootstrap: the answerer in `mode` binds the job's service name itself, out
    // of any job (it writes "bound", or "taken" and ends when the name is bound already), and is
    // running once the text has ended ($answerer, and in "answerer"). With `handed_over` it
    // serves the listener the host handed the launcher instead.
    static std::string serve_name(const std::string& mode, bool handed_over = false) {
        const std::string name = handed_over
                                     ? std::string("fd=4")
                                     : "halvern-xpc/" + std::to_string(::geteuid()) + "/$label";
        // A command run in the background reads the null device: the listener goes as fd 4.
        return "  label=" + std::string(halvern_macos::process::launchd::label_prefix) +
               "$(basename \"$(dirname \"$3\")\")\n"
               "  exec 4<&0\n"
               "  /usr/bin/python3 \"$HERE/answer.py\" " +
               mode + " \"" + name +
               "\" > \"$HERE/bound\" &\n"
               "  answerer=$!\n"
               "  exec 4<&-\n"
               "  echo $answerer > \"$HERE/answerer\"\n"
               "  until grep -q -e bound -e taken \"$HERE/bound\"; do sleep 0.01; done\n";
    }

    // Shell text for bootstrap: the job runs an answerer that answers Running in place of the
    // helper, in the job's coalition.
    static std::string answering_running() {
        return "  sed 's|<key>ProgramArguments</key><array>.*</array><key>MachServices</key>|"
               "<key>ProgramArguments</key><array><string>/usr/bin/python3</string>"
               "<string>'\"$HERE\"'/answer.py</string><string>running</string></array>"
               "<key>MachServices</key>|' \"$3\" > \"$HERE/job.plist\"\n"
               // Rewritten in place, with the digest of the new text: the launcher runs only the
               // job whose digest its caller names.
               "  cat \"$HERE/job.plist\" > \"$3\"\n"
               "  export HALVERN_LAUNCHCTL_JOB_SHA256=$(sha256sum \"$3\" | cut -d' ' -f1)\n"
               "  exec \"$REAL\" bootstrap \"$2\" \"$3\"";
    }

    std::expected<Session, LaunchError> launch_through_fake() {
        return launch(shell("sleep 30"), StdioMode::Null, std::nullopt, helper_copy);
    }

    // A launch of `true` that went through: it exits with 0, and its teardown leaves no storage.
    void expect_clean_end(Session& launched) const {
        const auto exited = wait_for_exit(launched);
        ASSERT_TRUE(exited);
        EXPECT_EQ(exited->raw_status, 0);
        const auto finished = launched.resources->finish();
        ASSERT_TRUE(finished) << finished.error().message();
        EXPECT_FALSE(std::filesystem::exists(storage()));
    }

    // The storage directory and the job cgroup the recorded job file names.
    std::string storage() const {
        const auto path = read_text(record);
        return path.substr(0, path.rfind('/'));
    }
    std::string cgroup() const {
        const auto storage_path = storage();
        const std::string label = std::string(halvern_macos::process::launchd::label_prefix) +
                                  storage_path.substr(storage_path.rfind('/') + 1);
        return halvern_platform::cgroup_directory(
                   *halvern_platform::cgroup2_mount(),
                   halvern_platform::job_cgroup_path(::geteuid(), label))
            .value();
    }

    // Whether a process runs the helper's copy.
    bool helper_copy_runs() const {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::error_code error;
            const auto executable = std::filesystem::read_symlink(entry.path() / "exe", error);
            if (!error && executable == helper_copy) {
                return true;
            }
        }
        return false;
    }

    // Whether this process has any child left, a zombie included.
    static bool has_children() { return ::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD; }

    halvern_sys::testing::TemporaryDirectory directory;
    std::string helper_copy, record;
};

TEST_F(FakeLauncherTest, BootstrapFailureIsReportedAndTheJobAndStorageRemoved) {
    write_launcher("  \"$REAL\" \"$@\" || exit 1\n  exit 5");
    const auto launched = launch_through_fake();
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().message(), "launchctl Bootstrap failed: exit status: 5");
    EXPECT_FALSE(has_children());
    EXPECT_FALSE(std::filesystem::exists(storage()));
    EXPECT_FALSE(std::filesystem::exists(cgroup()));
    EXPECT_FALSE(helper_copy_runs());
}

TEST_F(FakeLauncherTest, BootstrapPastItsLimitIsKilledAndTheJobAndStorageRemoved) {
    write_launcher("  \"$REAL\" \"$@\" || exit 1\n  exec /bin/sleep 30");
    const auto started = steady_clock::now();
    const auto launched = launch_through_fake();
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().message(), "macOS helper Bootstrap exceeded its deadline");
    EXPECT_GE(steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(has_children());
    EXPECT_FALSE(std::filesystem::exists(storage()));
    EXPECT_FALSE(std::filesystem::exists(cgroup()));
    EXPECT_FALSE(helper_copy_runs());
}

TEST_F(FakeLauncherTest, TheServiceNameIsBoundBeforeAnyCommandLineNamesTheLabel) {
    // Abstract names carry no permissions: whoever binds first holds the name. The launcher's
    // command line, which every user may read, names the label, so the host binds the name
    // before the launcher starts and hands it the listener: a squatter that read the label there
    // finds the name taken, and the launch goes on.
    write_launcher(serve_name("squat") + "  \"$REAL\" \"$@\"; exit $?");
    auto launched = launch(shell("true"), StdioMode::Null, std::nullopt, helper_copy);
    ASSERT_TRUE(launched) << launched.error().message();
    EXPECT_EQ(read_text(directory.join("bound")), "taken\n");
    expect_clean_end(*launched);
}

TEST_F(FakeLauncherTest, TheHostConnectsBeforeAnyCommandLineNamesTheLabel) {
    // Abstract names carry no permissions, so whoever read the label on the launcher's command
    // line may connect to the service too: enough connections fill the listener's backlog, and a
    // connection made only after the bootstrap would be refused with EAGAIN. The host's
    // connection is queued before the launcher starts, so the helper accepts it first. Here the
    // launcher fills the backlog through the name, as another user would, and the helper starts
    // late, so that the backlog is still full when the bootstrap has ended.
    const std::string real_helper = helper;
    std::filesystem::remove(helper_copy);
    std::ofstream(helper_copy) << "#!/bin/sh\nsleep 0.5\nexec " << real_helper << " \"$@\"\n";
    ::chmod(helper_copy.c_str(), 0700);
    std::ofstream(directory.join("fill.py")) << R"(import errno, socket, sys, time
held = []
while len(held) < 64:
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.setblocking(False)
    try:
        client.connect("\0" + sys.argv[1])
    except BlockingIOError:
        break
    held.append(client)
print(len(held), flush=True)
time.sleep(5)
)";
    write_launcher("  label=" + std::string(halvern_macos::process::launchd::label_prefix) +
                   "$(basename \"$(dirname \"$3\")\")\n"
                   "  /usr/bin/python3 \"$HERE/fill.py\" \"halvern-xpc/" +
                   std::to_string(::geteuid()) +
                   "/$label\" > \"$HERE/filled\" &\n"
                   "  echo $! > \"$HERE/filler\"\n"
                   "  until grep -q . \"$HERE/filled\"; do sleep 0.01; done\n"
                   "  \"$REAL\" \"$@\"; exit $?");
    auto launched = launch(shell("true"), StdioMode::Null, std::nullopt, helper_copy);
    ::kill(std::stoi(read_text(directory.join("filler"))), SIGKILL);
    // The backlog was full: the filler met EAGAIN before its 64th connection.
    EXPECT_LT(std::stoi(read_text(directory.join("filled"))), 64);
    ASSERT_TRUE(launched) << launched.error().message();
    expect_clean_end(*launched);
}

TEST_F(FakeLauncherTest, AHelloAnsweredFromOutsideTheJobFailsAuthentication) {
    // Something else serves the service name and answers Ready (here the launcher itself, on
    // the listener it was handed): it sits in the application's own coalition, not in the job's.
    write_launcher(serve_name("ready", true) +
                   "  exit 0\n"
                   "elif [ \"$1\" = bootout ]; then\n"
                   "  kill $(cat \"$HERE/answerer\")\n"
                   "  exit 0");
    const auto launched = launch_through_fake();
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().message(), "the helper shares the application's coalition");
    EXPECT_FALSE(std::filesystem::exists(storage()));
}

TEST_F(FakeLauncherTest, AHelloAnsweredWithRunningIsUnexpected) {
    // The job runs an answerer in place of the helper: it is in the job's coalition, so it
    // passes authentication, and its answer is judged.
    write_launcher(answering_running());
    const auto launched = launch_through_fake();
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().message(),
              "macOS helper returned a response incompatible with the current launch phase");
    EXPECT_FALSE(std::filesystem::exists(storage()));
    EXPECT_FALSE(std::filesystem::exists(cgroup()));
}

// A launch that fails after its bootstrap, before any session holds the job, whose first
// bootout fails (a launcher short of descriptors, say): the job and its storage are not left
// behind, but booted out and removed by a later attempt.
TEST_F(FakeLauncherTest, AJobWhoseFirstBootoutFailsIsRemovedByALaterAttempt) {
    write_launcher(answering_running() +
                   "\n"
                   "elif [ \"$1\" = bootout ] && [ ! -e \"$HERE/refused\" ]; then\n"
                   "  touch \"$HERE/refused\"\n"
                   "  exit 1");
    const auto launched = launch_through_fake();
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().message(),
              "macOS helper returned a response incompatible with the current launch phase");
    EXPECT_TRUE(std::filesystem::exists(directory.join("refused")));
    const auto deadline = steady_clock::now() + std::chrono::seconds(20);
    while ((std::filesystem::exists(storage()) || std::filesystem::exists(cgroup())) &&
           steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(std::filesystem::exists(storage()));
    EXPECT_FALSE(std::filesystem::exists(cgroup()));
}

}  // namespace

namespace {

// A bootstrap refused before the launcher made the job's cgroup: the bootout that follows knows
// no such job, and since the cgroup is gone too the job counts as removed and its storage goes.
TEST_F(FakeLauncherTest, ABootstrapFailedBeforeItsCgroupLeavesNoStorage) {
    write_launcher("  exit 1");
    const auto launched = launch_through_fake();
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().message(), "launchctl Bootstrap failed: exit status: 1");
    EXPECT_FALSE(std::filesystem::exists(storage())) << storage();
    EXPECT_FALSE(std::filesystem::exists(cgroup()));
}

// A job that vanished while the launch ran (here the bootout of an earlier teardown attempt
// removed it and was then cut off) ends the teardown instead of failing it for good.
TEST_F(FakeLauncherTest, AVanishedJobOfOurOwnEndsTheTeardown) {
    write_launcher("");
    auto session = launch_through_fake();
    ASSERT_TRUE(session) << session.error().message();
    auto& job = *session->resources->job;
    ASSERT_EQ(std::system((HALVERN_NATIVE_DIR "/halvern-launchctl bootout " + job.target).c_str()),
              0);
    const auto finished = session->resources->finish();
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_TRUE(job.removed);
    EXPECT_FALSE(std::filesystem::exists(storage()));
    EXPECT_FALSE(std::filesystem::exists(cgroup()));
}

// An unknown label whose cgroup still exists is someone else's business: still an error.
TEST_F(FakeLauncherTest, NoSuchJobWhileItsCgroupExistsStaysAnError) {
    write_launcher("");
    auto session = launch_through_fake();
    ASSERT_TRUE(session) << session.error().message();
    auto& job = *session->resources->job;
    const std::string real = job.launchctl;
    job.launchctl = directory.join("no-such-job");
    std::ofstream(job.launchctl) << "#!/bin/sh\necho 'no such job' >&2\nexit 3\n";
    ::chmod(job.launchctl.c_str(), 0700);
    const auto refused = job.remove();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "launchctl Bootout failed: exit status: 3");
    EXPECT_FALSE(job.removed);
    job.launchctl = real;
    const auto finished = session->resources->finish();
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_FALSE(std::filesystem::exists(storage()));
}

}  // namespace
