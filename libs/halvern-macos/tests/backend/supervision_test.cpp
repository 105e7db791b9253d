// A launch through the real helper and launcher, supervised and torn down by MacosChild: exit
// statuses, kill, release to recovery, a failing bootout and the command's deadline. Needs root
// and a writable cgroup v2 hierarchy; skips with the reason otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "halvern_backend_api/child.hpp"
#include "halvern_macos/backend/child.hpp"
#include "halvern_network_proxy_testing/loopback_dns.hpp"
#include "halvern_platform/cgroup.hpp"
#include "halvern_platform_testing/processes.hpp"
#include "halvern_platform_testing/system_requirement.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"
#include "network/gateway_runtime_thread.hpp"
#include "process/launchd/recovery.hpp"
#include "storage_root.hpp"

namespace {

using halvern_command::request::StdioMode;
using halvern_macos::network::GatewayRuntime;
using halvern_macos::process::MacosChild;
using halvern_macos::process::ProcessCommand;
using halvern_macos::process::launchd::Session;
using halvern_network_proxy::AuthorizedTarget;
using halvern_network_proxy::ConnectionDecision;
using halvern_network_proxy::EffectiveNetworkMode;
using halvern_network_proxy::GatewayError;
using halvern_network_proxy::NameDecision;
using halvern_network_proxy::SocketAddress;
using Clock = std::chrono::steady_clock;

const std::string helper_path = HALVERN_NATIVE_DIR "/halvern-macos-helper";
const std::string launcher_path = HALVERN_NATIVE_DIR "/halvern-launchctl";

// What a launch leaves that the test checks afterwards: its storage directory, its job cgroup,
// and the token every process of the launch carries in its environment.
struct LaunchTrace {
    std::string storage;
    std::string cgroup;
    std::string token;
};

bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Processes whose environment holds the launch's token: the command and everything it started.
std::vector<pid_t> processes_with(const std::string& token) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    const std::string needle = "HALVERN_TEST_TOKEN=" + token;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string content =
            halvern_platform_testing::read_text("/proc/" + name + "/environ");
        // Each variable ends with a NUL byte; match a whole entry.
        std::size_t at = 0;
        while ((at = content.find(needle, at)) != std::string::npos) {
            const bool starts = at == 0 || content[at - 1] == '\0';
            const std::size_t end = at + needle.size();
            if (starts && (end == content.size() || content[end] == '\0')) {
                found.push_back(std::stoi(name));
                break;
            }
            at = end;
        }
    }
    ::closedir(proc);
    return found;
}

// Waits (generously) until `done` holds; true when it did.
template <class Condition>
bool eventually(Condition done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// True once a process of the launch is seen. A process in the middle of an exec shows an empty
// environment for a moment (the command's shell execs its last program right after it writes
// the line the test waits for), so one look may miss it.
bool runs_with(const std::string& token) {
    return eventually([&] { return !processes_with(token).empty(); }, std::chrono::seconds(10));
}

// A native resource directory of the test's own: a copy of the helper beside a launcher script
// that runs `bootout_prelude` before a bootout and hands every call to the real launcher.
class NativeDirectory {
  public:
    // MARKER in the prelude stands for the path of a file of this directory.
    explicit NativeDirectory(std::string bootout_prelude) {
        for (auto at = bootout_prelude.find("MARKER"); at != std::string::npos;
             at = bootout_prelude.find("MARKER", at)) {
            bootout_prelude.replace(at, 6, marker());
        }
        std::filesystem::copy_file(helper_path, helper());
        const std::string script =
            "#!/bin/sh\n"
            "if [ \"$1\" = bootout ]; then\n" +
            bootout_prelude +
            "fi\n"
            "exec " +
            launcher_path + " \"$@\"\n";
        const auto launcher = directory_.join("halvern-launchctl");
        std::ofstream(launcher) << script;
        ::chmod(launcher.c_str(), 0700);
    }

    std::string helper() const { return directory_.join("halvern-macos-helper"); }
    std::string marker() const { return directory_.join("marker"); }

  private:
    halvern_sys::testing::TemporaryDirectory directory_;
};

class Supervision : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto reason = halvern_platform_testing::job_cgroups_unavailable()) {
            HALVERN_SKIP_WITHOUT_SYSTEM(*reason);
        }
    }

    // Launches `/bin/sh -c script` through `helper` (the staged one unless given).
    MacosChild launch(const std::string& script, LaunchTrace& trace,
                      std::optional<halvern_text::Duration> timeout = std::nullopt,
                      const std::string& helper = helper_path,
                      std::optional<GatewayRuntime> gateway = std::nullopt) {
        trace.token = halvern_platform_testing::unique_name("token");
        ProcessCommand command;
        command.program = "/bin/sh";
        command.arguments = {"-c", script};
        command.working_directory = "/";
        command.environment = {{"PATH", "/usr/bin:/bin"}, {"HALVERN_TEST_TOKEN", trace.token}};
        auto session = Session::launch(helper, command, timeout, StdioMode::Null, StdioMode::Pipe,
                                       StdioMode::Null, std::move(gateway),
                                       halvern_macos_testing::storage_root());
        if (!session) {
            ADD_FAILURE() << session.error().message();
            std::abort();
        }
        trace.storage = session->resources->job->storage.path();
        trace.cgroup = *halvern_platform::cgroup_directory(
            *halvern_platform::cgroup2_mount(),
            halvern_platform::job_cgroup_path(::geteuid(), session->resources->job->label));
        return MacosChild(std::move(*session));
    }

    // Nothing of the launch is left: no process, no job cgroup, no storage directory.
    static void expect_gone(const LaunchTrace& trace) {
        EXPECT_TRUE(processes_with(trace.token).empty());
        EXPECT_FALSE(exists(trace.cgroup)) << trace.cgroup;
        EXPECT_FALSE(exists(trace.storage)) << trace.storage;
    }
};

TEST_F(Supervision, AnExitStatusIsKeptAfterTheTeardown) {
    LaunchTrace trace;
    auto child = launch("exit 3", trace);
    const auto first = child.wait();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, 3 << 8);
    expect_gone(trace);
    const auto second = child.wait();
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 3 << 8);
    const auto polled = child.try_wait();
    ASSERT_TRUE(polled);
    EXPECT_EQ(*polled, std::optional<int>(3 << 8));
    EXPECT_TRUE(child.kill());
}

TEST_F(Supervision, ACommandKilledByASignalGivesThatRawStatus) {
    LaunchTrace trace;
    auto child = launch("kill -TERM $$", trace);
    const auto status = child.wait();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    expect_gone(trace);
}

TEST_F(Supervision, KillConfirmsTheLaunchGone) {
    LaunchTrace trace;
    auto child = launch("echo started; exec sleep 1000", trace);
    // The command runs before it is killed.
    char line[16] = {};
    ASSERT_GT(::read(child.stdout()->get(), line, sizeof(line)), 0);
    const auto running = child.try_wait();
    ASSERT_TRUE(running) << running.error().message();
    EXPECT_EQ(*running, std::nullopt);
    EXPECT_TRUE(runs_with(trace.token));
    EXPECT_TRUE(exists(trace.cgroup));

    ASSERT_TRUE(child.kill());
    expect_gone(trace);
    // A second kill has nothing left to do; no status was kept.
    EXPECT_TRUE(child.kill());
    const auto after = child.try_wait();
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "the macOS helper command is owned by recovery");
}

TEST_F(Supervision, KillClosesTheOutputHeldByADetachedGrandchild) {
    LaunchTrace trace;
    auto child = launch("setsid sh -c 'sleep 1000' & echo started; exec sleep 1000", trace);
    auto output = child.take_stdout();
    ASSERT_TRUE(output);
    char line[16] = {};
    ASSERT_GT(::read(output->get(), line, sizeof(line)), 0);
    ASSERT_TRUE(child.kill());
    // Every copy of the write end is gone with the coalition: the reader sees end of file.
    pollfd ready{output->get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 30'000), 1);
    EXPECT_EQ(::read(output->get(), line, sizeof(line)), 0);
    expect_gone(trace);
}

TEST_F(Supervision, AChildReleasedWhileItsCommandRunsIsTornDownByRecovery) {
    // A bootout that takes two seconds: a release that waited for the teardown would show it.
    NativeDirectory native("  sleep 2\n");
    LaunchTrace trace;
    std::optional<MacosChild> child(
        launch("echo started; exec sleep 1000", trace, std::nullopt, native.helper()));
    char line[16] = {};
    ASSERT_GT(::read(child->stdout()->get(), line, sizeof(line)), 0);
    const auto released = Clock::now();
    child.reset();
    EXPECT_LT(Clock::now() - released, std::chrono::seconds(1));
    // The helper's watcher may remove the job and the storage before recovery's bootout ends;
    // the bootout runs the launcher of `native`, which must outlive it.
    EXPECT_TRUE(eventually([&] {
        return processes_with(trace.token).empty() && !exists(trace.cgroup) &&
               !exists(trace.storage) &&
               halvern_macos::process::launchd::recoveries_in_flight() == 0;
    }));
    expect_gone(trace);
}

TEST_F(Supervision, AFailedTeardownKeepsTheExitStatusAndRecoveryFinishesIt) {
    // The first bootout fails; every later one reaches the real launcher.
    NativeDirectory native("  if [ ! -e MARKER ]; then : > MARKER; exit 1; fi\n");
    LaunchTrace trace;
    auto child = launch("exit 3", trace, std::nullopt, native.helper());
    const auto first = child.wait();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), MacosChild::Error::Kind::Helper);
    EXPECT_EQ(first.error().message(), "launchctl Bootout failed: exit status: 1");
    // The failure is reported once; the command's own status is the answer from now on.
    const auto second = child.wait();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, 3 << 8);
    const auto polled = child.try_wait();
    ASSERT_TRUE(polled);
    EXPECT_EQ(*polled, std::optional<int>(3 << 8));
    // The recovery thread owns the rest of the teardown and completes it.
    EXPECT_TRUE(child.kill());
    EXPECT_TRUE(eventually([&] {
        return !exists(trace.cgroup) && !exists(trace.storage) &&
               halvern_macos::process::launchd::recoveries_in_flight() == 0;
    }));
    expect_gone(trace);
}

TEST_F(Supervision, ALaunchThatFailsAfterItsSessionExistedIsTornDownByRecovery) {
    // The launcher notes the target of each bootout, so the test learns the job's label, and
    // holds the bootout until the test has seen what the launch left.
    NativeDirectory native(
        "  echo \"$2\" >> MARKER\n"
        "  while [ ! -e MARKER.go ]; do sleep 0.05; done\n");
    const ProcessCommand command{"/nonexistent/program", {}, "/", {}};
    const auto failed =
        Session::launch(native.helper(), command, std::nullopt, StdioMode::Null, StdioMode::Null,
                        StdioMode::Null, std::nullopt, halvern_macos_testing::storage_root());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), halvern_macos::process::launchd::LaunchError::Kind::Remote);
    // The shell creates the file before it writes the line: wait for the whole line.
    ASSERT_TRUE(eventually([&] {
        const std::string written = halvern_platform_testing::read_text(native.marker());
        return !written.empty() && written.back() == '\n';
    }));
    std::string target;
    std::getline(std::ifstream(native.marker()), target);
    const std::string label = target.substr(target.rfind('/') + 1);
    const std::string prefix(halvern_macos::process::launchd::label_prefix);
    ASSERT_TRUE(label.starts_with(prefix)) << label;
    const std::string storage =
        halvern_macos_testing::storage_root() + "/" + label.substr(prefix.size());
    const std::string cgroup = *halvern_platform::cgroup_directory(
        *halvern_platform::cgroup2_mount(), halvern_platform::job_cgroup_path(::geteuid(), label));
    // The helper's watcher may have removed both already: it ends the launch as soon as recovery
    // closes the helper's connection. Recovery itself completes once its bootout may go on.
    std::ofstream(native.marker() + ".go").put('\n');
    EXPECT_TRUE(eventually([&] {
        return halvern_macos::process::launchd::recoveries_in_flight() == 0 && !exists(storage) &&
               !exists(cgroup);
    }));
}

TEST_F(Supervision, AFailedKillLeavesTheLaunchAbandonedUntilAKillSucceeds) {
    NativeDirectory native("  if [ ! -e MARKER ]; then : > MARKER; exit 1; fi\n");
    LaunchTrace trace;
    halvern_backend_api::execution::ErasedChild<MacosChild> child(
        launch("echo started; exec sleep 1000", trace, std::nullopt, native.helper()));
    char line[16] = {};
    ASSERT_GT(::read(child.stdout()->get(), line, sizeof(line)), 0);
    const auto failed = child.kill();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "sandbox termination failed: launchctl Bootout failed: exit status: 1");
    // The connection is gone, so nobody can be asked for a status any more.
    const auto polled = child.try_wait();
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error().message(),
              "sandbox status check failed: the macOS helper command is owned by recovery");
    // The coalition was emptied all the same (and the helper's watcher, seeing the helper end,
    // removed the job and the storage); the next kill completes the teardown.
    EXPECT_TRUE(processes_with(trace.token).empty());
    ASSERT_TRUE(child.kill());
    expect_gone(trace);
}

// A bootout that cannot remove the job's cgroup because a group was made inside it says so; a
// launcher that fails for another reason keeps its bare status (the test above). Once the group
// is gone, the next kill completes the teardown.
TEST_F(Supervision, ABootoutThatLeavesTheJobsCgroupBusySaysWhy) {
    LaunchTrace trace;
    auto child = launch("echo started; exec sleep 1000", trace);
    char line[16] = {};
    ASSERT_GT(::read(child.stdout()->get(), line, sizeof(line)), 0);
    const std::string held = trace.cgroup + "/held";
    ASSERT_EQ(::mkdir(held.c_str(), 0755), 0);
    const auto failed = child.kill();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "macOS helper Bootout failed: the job's cgroup is busy: it holds the child group "
              "\"held\"");
    ASSERT_EQ(::rmdir(held.c_str()), 0);
    ASSERT_TRUE(child.kill());
    expect_gone(trace);
}

// The helper of a launch: the process of its job cgroup that runs with the helper's flag.
std::optional<pid_t> helper_of(const LaunchTrace& trace) {
    std::istringstream members(halvern_platform_testing::read_text(trace.cgroup + "/cgroup.procs"));
    for (pid_t pid = 0; members >> pid;) {
        const auto words =
            halvern_platform_testing::read_text("/proc/" + std::to_string(pid) + "/cmdline");
        if (words.find(std::string("--halvern-macos-helper") + '\0') != std::string::npos) {
            return pid;
        }
    }
    return std::nullopt;
}

// The helper's watcher ends the launch at once when the helper dies (as when the kernel's
// out-of-memory killer chooses it); the host learns of it at its next status check.
TEST_F(Supervision, AHelperThatDiesEndsTheLaunchAndIsReported) {
    LaunchTrace trace;
    auto child = launch("echo started; exec sleep 1000", trace);
    char line[16] = {};
    ASSERT_GT(::read(child.stdout()->get(), line, sizeof(line)), 0);
    const auto helper = helper_of(trace);
    ASSERT_TRUE(helper);
    ASSERT_EQ(::kill(*helper, SIGKILL), 0);
    std::expected<std::optional<int>, MacosChild::Error> polled;
    ASSERT_TRUE(eventually([&] {
        polled = child.try_wait();
        return !polled;
    }));
    EXPECT_EQ(polled.error().message(), "macOS helper Transport failed: connection aborted");
    EXPECT_TRUE(eventually([&] {
        return !runs_with(trace.token) && !exists(trace.cgroup) && !exists(trace.storage);
    }));
    // No status was invented for the command; the teardown finds nothing left to remove.
    ASSERT_TRUE(child.kill());
    expect_gone(trace);
}

// A network policy that refuses every destination; the gateway is never asked here.
class DenyEverything final : public halvern_network_proxy::NetworkAuthorizer {
  public:
    EffectiveNetworkMode mode() const override { return EffectiveNetworkMode::Enabled; }
    std::expected<NameDecision, GatewayError> decision_for_domain(std::string_view) const override {
        return NameDecision::Deny;
    }
    std::expected<AuthorizedTarget, GatewayError> resolved_target(
        std::string_view host, const std::vector<SocketAddress>& addresses) const override {
        return AuthorizedTarget{std::string(host), addresses, {}};
    }
    std::expected<ConnectionDecision, GatewayError> authorize_connection(
        const AuthorizedTarget&, const SocketAddress& address) const override {
        return ConnectionDecision{ConnectionDecision::Kind::Denied, address};
    }
};

TEST_F(Supervision, AGatewayThatEndedIsReportedOnceWhileTheCommandRuns) {
    halvern_test::LoopbackDns dns;
    auto runtime = halvern_macos::network::start_gateway_runtime(
        std::make_shared<DenyEverything>(),
        halvern_network_proxy::config::GatewayConfig::defaults(),
        halvern_macos::network::serve_with_gateway, dns.source());
    ASSERT_TRUE(runtime) << runtime.error().message();
    // Shutting the listener's reading side down makes the gateway's next accept fail for good.
    const halvern_sys::UniqueFd listener(::fcntl(runtime->reservation(), F_DUPFD_CLOEXEC, 3));
    ASSERT_TRUE(listener);
    LaunchTrace trace;
    auto child = launch("echo started; exec sleep 1000", trace, std::nullopt, helper_path,
                        std::move(*runtime));
    char line[16] = {};
    ASSERT_GT(::read(child.stdout()->get(), line, sizeof(line)), 0);
    ASSERT_EQ(::shutdown(listener.get(), SHUT_RD), 0);
    std::expected<std::optional<int>, MacosChild::Error> polled;
    ASSERT_TRUE(eventually([&] {
        polled = child.try_wait();
        return !polled || *polled;
    }));
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error().message(),
              "macOS network gateway listener failed: Invalid argument (os error 22)");
    // The command keeps running; the next call asks the helper again.
    EXPECT_TRUE(runs_with(trace.token));
    const auto again = child.try_wait();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, std::nullopt);
    ASSERT_TRUE(child.kill());
    expect_gone(trace);
}

TEST_F(Supervision, ACommandPastItsDeadlineIsReportedAsTimedOut) {
    LaunchTrace trace;
    auto child = launch("exec sleep 1000", trace, halvern_text::Duration::from_millis(200));
    const auto first = child.wait();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), MacosChild::Error::Kind::ProcessTimedOut);
    EXPECT_EQ(first.error().message(), "the macOS sandboxed command exceeded its prepared timeout");
    expect_gone(trace);
    // Every later call answers the same, and through the contract's adapter with its prefix.
    halvern_backend_api::execution::ErasedChild<MacosChild> erased(std::move(child));
    const auto polled = erased.try_wait();
    ASSERT_FALSE(polled);
    EXPECT_EQ(polled.error().message(),
              "sandbox status check failed: the macOS sandboxed command exceeded its prepared "
              "timeout");
    const auto waited = erased.wait();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(),
              "sandbox wait failed: the macOS sandboxed command exceeded its prepared timeout");
}

// The host keeps the command's deadline when the helper does not: a stopped helper answers no
// poll, and the launch still ends (command and helper gone, storage removed) and is reported as
// timed out a margin after the limit, long before the helper's reply would time out. The
// controls: a stopped command (the relay, on the stand-in) is ended by the helper on time, and a
// command that ended on its own before its deadline keeps its status for a caller that asks late.
TEST_F(Supervision, TheHostEndsALaunchWhoseHelperMissesTheDeadline) {
    using halvern_macos::process::launchd::report_margin;
    const auto limit = halvern_text::Duration::from_millis(500);
    const auto too_late =
        limit.saturating_add(report_margin).to_steady_saturating() + std::chrono::seconds(3);
    struct Case {
        const char* name;
        bool stop_helper;
    };
    for (const Case& c : {Case{"stopped helper", true}, Case{"stopped command", false}}) {
        SCOPED_TRACE(c.name);
        LaunchTrace trace;
        const auto started = Clock::now();
        auto child = launch("echo started; exec sleep 1000", trace, limit);
        char line[16] = {};
        ASSERT_GT(::read(child.stdout()->get(), line, sizeof(line)), 0);
        const auto helper = helper_of(trace);
        ASSERT_TRUE(helper);
        ASSERT_EQ(::kill(c.stop_helper ? *helper : static_cast<pid_t>(child.id()), SIGSTOP), 0);
        const auto ended = child.wait();
        const auto elapsed = Clock::now() - started;
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().kind(), MacosChild::Error::Kind::ProcessTimedOut)
            << ended.error().message();
        EXPECT_LT(elapsed, too_late);
        // The job's cgroup is gone only once every process in it, the helper too, has ended.
        expect_gone(trace);
    }
}

TEST_F(Supervision, AnEndBeforeTheDeadlineKeepsItsStatusForALateCaller) {
    LaunchTrace trace;
    auto child = launch("exit 3", trace, halvern_text::Duration::from_millis(300));
    std::this_thread::sleep_for(
        std::chrono::milliseconds(300) +
        halvern_macos::process::launchd::report_margin.to_steady_saturating() +
        std::chrono::milliseconds(500));
    const auto status = child.try_wait();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, std::optional<int>(3 << 8));
    expect_gone(trace);
}

}  // namespace
