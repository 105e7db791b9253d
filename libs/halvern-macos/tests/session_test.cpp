/*
 * Launches real commands through the built helper and checks what a caller can observe: stream
 * bytes, exit status, process isolation, refusals and cleanup. A test gets a Session from
 * launch(), asks the helper about the command over the session's connection with poll() or
 * wait_for_exit(), and then ends the launch through finish() or by letting the session go out of
 * scope. The storage and cgroup paths are copied out while the session is still live, because the
 * cleanup checks need them afterwards. Every test in the fixture is skipped on a host where job
 * cgroups are unavailable.
 */
#include "halvern_macos/process/launchd/session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "halvern_macos/process/launchd/exchange.hpp"
#include "halvern_platform/cgroup.hpp"
#include "halvern_platform/linux_process.hpp"
#include "halvern_platform_testing/processes.hpp"
#include "halvern_platform_testing/scratch_cgroup.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"

namespace {

using halvern_platform_testing::directory_names;
using halvern_platform_testing::ends_within;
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

// An environment entry without a value stands for removing an inherited variable, which a launch
// refuses. The working directory is always given, since a launch refuses a command without one.
ProcessCommand shell(std::string script,
                     std::map<std::string, std::optional<std::string>> environment = {}) {
    return ProcessCommand{"/bin/sh", {"-c", std::move(script)}, "/", std::move(environment)};
}

// One mode serves stdin, stdout and stderr alike, so a test covers a mode for all three streams at
// once.
std::expected<Session, LaunchError> launch(const ProcessCommand& command, StdioMode mode,
                                           std::optional<Duration> timeout = std::nullopt,
                                           const std::string& helper_path = helper) {
    return Session::launch(helper_path, command, timeout, mode, mode, mode, std::nullopt);
}

// The helper's answer to Poll.
protocol::Response poll(Session& session) {
    // EXPECT is used because ASSERT needs a function returning void. A reply that does not decode
    // fails the test and comes back as Ready, which wait_for_exit() takes as a reason to stop.
    auto reply = exchange(*session.resources->connection, protocol::Poll{});
    EXPECT_TRUE(reply) << reply.error().message();
    auto response = decode_response(*reply);
    EXPECT_TRUE(response) << response.error().message();
    return response ? *response : protocol::Response(protocol::Ready{});
}

// Asks again every 5 ms for up to 20 seconds. An empty result means that time ran out or that the
// helper answered something other than Running or Exited.
std::optional<protocol::Exited> wait_for_exit(Session& session) {
    const auto deadline = steady_clock::now() + std::chrono::seconds(20);
    while (steady_clock::now() < deadline) {
        const auto response = poll(session);
        if (const auto* exited = std::get_if<protocol::Exited>(&response)) {
            return *exited;
        }
        // Only Running is worth another round; waiting on any other answer would merely use up the
        // deadline.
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
        // A skip in SetUp keeps the test body from running, so the tests can rely on the cgroup
        // mount being there.
        if (const auto reason = halvern_platform_testing::job_cgroups_unavailable()) {
            GTEST_SKIP() << *reason;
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
    // The copy gets the lowest free descriptor from 3 up, so it cannot occupy one of the standard
    // three, and close-on-exec keeps it out of executed programs. It must be made before dup2
    // closes the old target.
    Redirect(int target, int fd) : target_(target), saved_(::fcntl(target, F_DUPFD_CLOEXEC, 3)) {
        ::dup2(fd, target);
    }
    // The saved copy is still open here, since members are destroyed after this body has run.
    ~Redirect() { ::dup2(saved_.get(), target_); }

  private:
    int target_;
    UniqueFd saved_;
};

TEST_F(SessionTest, EachStreamModeCarriesTheExactBytes) {
    // The shell's printf turns \0 into a NUL byte, so stderr carries four bytes: e, NUL, r, r.
    const auto command = shell("printf out; cat; printf 'e\\0rr' >&2");
    // The length is explicit because a plain C string would stop at the NUL: 2 + 1 + 3 + 1 = 7
    // bytes, not 2.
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
                // The redirections last just for the launch. The inner scope puts the test's own
                // descriptors back before anything is read or reported.
                Redirect redirect_in(0, in.read.get());
                Redirect redirect_out(1, out.write.get());
                Redirect redirect_err(2, err.write.get());
                auto launched = launch(command, mode);
                ASSERT_TRUE(launched) << launched.error().message();
                session.emplace(std::move(*launched));
            }
            // While this process holds a write end of the output pipes, reading them to the end
            // would never finish.
            in.read.reset();
            out.write.reset();
            err.write.reset();
            ASSERT_TRUE(halvern_sys::write_all(in.write.get(), input));
            // Closing the input gives cat its end of file; otherwise the command would never exit
            // and the reads below would hang.
            in.write.reset();
            // Reading stdout to its end before touching stderr cannot deadlock here, since the
            // four stderr bytes fit in the pipe's buffer.
            output = halvern_sys::read_to_end(out.read.get()).value();
            error = halvern_sys::read_to_end(err.read.get()).value();
        } else {
            auto launched = launch(command, mode);
            ASSERT_TRUE(launched) << launched.error().message();
            session.emplace(std::move(*launched));
        }
        auto& streams = session->streams;
        // Only Pipe hands the caller stream ends; in the other modes the session's three
        // descriptors stay invalid.
        EXPECT_EQ(streams.stdin.valid(), mode == StdioMode::Pipe);
        EXPECT_EQ(streams.stdout.valid(), mode == StdioMode::Pipe);
        EXPECT_EQ(streams.stderr.valid(), mode == StdioMode::Pipe);
        if (mode == StdioMode::Pipe) {
            ASSERT_TRUE(halvern_sys::write_all(streams.stdin.get(), input));
            streams.stdin.reset();
            output = halvern_sys::read_to_end(streams.stdout.get()).value();
            error = halvern_sys::read_to_end(streams.stderr.get()).value();
        }
        // With Null there is nothing to compare, but the command must still exit with status 0
        // below.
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
    // The pidfd stays tied to this very process, so the later check for its end cannot be misled
    // by a reused pid.
    auto command = halvern_platform::open_pidfd(pid);
    ASSERT_TRUE(command);

    const std::string proc = "/proc/" + std::to_string(pid);
    // The whole environment is compared: "A=1" and "B=x y", each with its NUL, make 4 + 6 = 10
    // bytes. An inherited variable would break the equality.
    EXPECT_EQ(read_text(proc + "/environ"), std::string("A=1\0B=x y\0", 10));
    EXPECT_EQ(settled_descriptors(pid), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_FALSE(halvern_platform_testing::descends_from(pid, ::getpid()));
    const auto& job = *session.resources->job;
    // "0::" marks the cgroup v2 entry, and the closing newline rules out a longer path that merely
    // begins with the job's.
    EXPECT_NE(read_text(proc + "/cgroup")
                  .find("0::" + halvern_platform::job_cgroup_path(::geteuid(), job.label) + "\n"),
              std::string::npos);
    EXPECT_TRUE(job.label.starts_with("org.halvern.macos-helper.halvern-macos-launch-"));
    EXPECT_EQ(job.target, "user/" + std::to_string(::geteuid()) + "/" + job.label);
    const std::string storage = job.storage.path();
    EXPECT_EQ(directory_names(storage), (std::vector<std::string>{"helper.log", "helper.plist"}));
    struct stat status {};
    ASSERT_EQ(::stat(storage.c_str(), &status), 0);
    // The mask drops the file type bits, leaving the permissions: access for the owner alone.
    EXPECT_EQ(status.st_mode & 0777, 0700U);

    const std::string cgroup = job_cgroup(session);
    const auto finished = session.resources->finish();
    ASSERT_TRUE(finished) << finished.error().message();
    // The command would sleep for 30 seconds, so an end within 5 comes from the teardown and not
    // from the command itself.
    EXPECT_TRUE(ends_within(command->get(), std::chrono::seconds(5)));
    EXPECT_FALSE(std::filesystem::exists(storage));
    EXPECT_FALSE(std::filesystem::exists(cgroup));
    EXPECT_TRUE(session.resources->finish());  // again: nothing left to do
}

TEST_F(SessionTest, DeadlineEndsTheCommand) {
    // Taken before the launch, so the measured time includes the whole 200 ms allowed to the
    // command.
    const auto started = steady_clock::now();
    auto session = launch(ProcessCommand{"/bin/sleep", {"10"}, "/", {}}, StdioMode::Null,
                          Duration::from_millis(200));
    ASSERT_TRUE(session) << session.error().message();
    const auto exited = wait_for_exit(*session);
    ASSERT_TRUE(exited);
    // wait_for_exit() would also outlast the full 10-second sleep, so the flag and the signal
    // status are what tell a deadline from a normal exit.
    EXPECT_TRUE(exited->timed_out);
    EXPECT_TRUE(WIFSIGNALED(exited->raw_status));
    EXPECT_GE(steady_clock::now() - started, std::chrono::milliseconds(200));
}

TEST_F(SessionTest, ReleasingTheSessionTearsTheLaunchDown) {
    // Declared outside the inner scope to outlive the session, whose destruction without finish()
    // is what is being tested.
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
    // Leaves as soon as both paths are gone; if the 30 seconds run out first, the checks below
    // fail.
    while ((std::filesystem::exists(storage) || std::filesystem::exists(cgroup)) &&
           steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(std::filesystem::exists(storage));
    EXPECT_FALSE(std::filesystem::exists(cgroup));
}

TEST_F(SessionTest, HelperMustBeARegularFileAtAnAbsolutePath) {
    halvern_sys::testing::TemporaryDirectory directory;
    const std::string link = directory.join("halvern-macos-helper");
    // The link points to the real helper, so the refusal is due to the link and not to what it
    // leads to.
    ASSERT_EQ(::symlink(helper.c_str(), link.c_str()), 0);
    const auto symlinked = launch(shell("true"), StdioMode::Null, std::nullopt, link);
    ASSERT_FALSE(symlinked);
    EXPECT_EQ(symlinked.error().message(),
              "helper executable path is not a UTF-8 regular absolute file: \"" + link + "\"");
    // Nothing was created under this name, so the error is the system's ENOENT (2) rather than the
    // path message above.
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
    // The failed start is reported by launch() itself, with the ENOENT of the program as native
    // code 2, and no session is returned.
    const auto failed =
        launch(ProcessCommand{"/nonexistent/program", {}, "/", {}}, StdioMode::Pipe);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "macOS helper failed at ProcessStart (native code Some(2)): cannot execute the "
              "program: No such file or directory (os error 2)");
}

TEST_F(SessionTest, CommandThatCannotBeCapturedCreatesNothing) {
    // A key without a value asks for a removal, which is refused rather than ignored.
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
