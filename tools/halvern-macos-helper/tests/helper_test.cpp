// Tests of the helper run as a program.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "halvern_macos/process/launchd/job.hpp"
#include "halvern_macos/process/protocol/decoder.hpp"
#include "halvern_macos/process/protocol/encoder.hpp"
#include "halvern_platform/cgroup.hpp"
#include "halvern_platform/linux_process.hpp"
#include "halvern_platform/xpc_connection.hpp"
#include "halvern_platform/xpc_service.hpp"
#include "halvern_platform_testing/processes.hpp"
#include "halvern_platform_testing/scratch_cgroup.hpp"
#include "halvern_platform_testing/system_requirement.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys/spawn.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"
#include "job_file_template.hpp"

namespace {

using halvern_platform_testing::directory_names;
using halvern_platform_testing::ends_within;
using halvern_platform_testing::program_in_place;
using halvern_platform_testing::read_text;
using halvern_platform_testing::settled_descriptors;
namespace protocol = halvern_macos::process::protocol;
using halvern_platform::xpc::Connection;
using halvern_platform::xpc::Dictionary;
using halvern_sys::UniqueFd;
using halvern_text::Duration;
using std::chrono::steady_clock;

// Runs a program to its end; its raw wait status.
int run(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
    halvern_sys::SpawnRequest request;
    request.program = arguments.front();
    request.arguments = std::move(arguments);
    request.environment = std::move(environment);
    request.standard_streams = {-1, -1, 2};
    const auto pid = halvern_sys::spawn(request);
    if (!pid) {
        return -1;
    }
    return halvern_sys::wait_for_child(*pid).value().value();
}

// Waits until `done` holds, at most `limit`; whether it does.
template <typename Condition>
bool eventually(Condition done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto deadline = steady_clock::now() + limit;
    while (!done()) {
        if (steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

Dictionary message(protocol::Request request) {
    Dictionary dictionary;
    dictionary.set_u64("version", 1);
    dictionary.set_data("payload", protocol::encode(std::move(request)).value());
    return dictionary;
}

// The three standard streams a test hands a command, with the test's ends of pipes.
struct Streams {
    UniqueFd helper[3];
    UniqueFd input;   // write end of the command's standard input
    UniqueFd output;  // read end of its standard output
    UniqueFd error;   // read end of its standard error

    static Streams piped() {
        Streams streams;
        auto in = halvern_sys::make_pipe().value();
        auto out = halvern_sys::make_pipe().value();
        auto err = halvern_sys::make_pipe().value();
        streams.helper[0] = std::move(in.read);
        streams.input = std::move(in.write);
        streams.helper[1] = std::move(out.write);
        streams.output = std::move(out.read);
        streams.helper[2] = std::move(err.write);
        streams.error = std::move(err.read);
        return streams;
    }
    static Streams null() {
        Streams streams;
        for (auto& stream : streams.helper) {
            stream.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        }
        return streams;
    }
};

// One helper job, bootstrapped through the real launcher for an application (the test process
// unless told otherwise), and removed again whatever the test did.
class HelperJob {
  public:
    // `version` is the application's pid version the job names: its own unless told otherwise.
    explicit HelperJob(pid_t application = ::getpid(), std::string helper = HALVERN_HELPER,
                       mode_t storage_mode = 0700,
                       std::optional<std::int64_t> version = std::nullopt)
        : label_(halvern_platform_testing::unique_name("org.halvern.test.helper")) {
        const uid_t uid = ::geteuid();
        target_ = "user/" + std::to_string(uid) + "/" + label_;
        cgroup_ = halvern_platform::cgroup_directory(*halvern_platform::cgroup2_mount(),
                                                     halvern_platform::job_cgroup_path(uid, label_))
                      .value();
        log_ = storage_.join("helper.log");
        job_file_ = storage_.join("helper.plist");
        ::close(::open(log_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        // Read through a descriptor: the launch's end removes the log with the storage.
        log_reader_.reset(::open(log_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!version) {
            version =
                static_cast<std::int64_t>(halvern_platform::read_start_time(application).value());
        }
        const std::string job = halvern_launchctl_testing::job_file_text(
            label_,
            {helper, "--halvern-macos-helper", label_, std::to_string(application),
             std::to_string(*version), target_, storage_.path()},
            log_);
        std::ofstream(job_file_) << job;
        ::chmod(job_file_.c_str(), 0600);
        ::chmod(storage_.path().c_str(), storage_mode);
        bootstrap_status_ =
            run({HALVERN_LAUNCHCTL, "bootstrap", "user/" + std::to_string(uid), job_file_},
                halvern_macos::process::launchd::bootstrap_environment(job));
    }
    ~HelperJob() {
        run({HALVERN_LAUNCHCTL, "bootout", target_});
        halvern_platform_testing::ScratchCgroup::remove_cgroup_directory(cgroup_);
    }

    bool bootstrapped() const { return bootstrap_status_ == 0; }
    const std::string& label() const { return label_; }
    const std::string& cgroup() const { return cgroup_; }
    const std::string& storage() const { return storage_.path(); }
    std::string log() const {
        return read_text("/proc/self/fd/" + std::to_string(log_reader_.get()));
    }
    // The job's only process once the helper serves and until a command starts.
    pid_t helper_pid() const {
        EXPECT_TRUE(eventually([&] { return log().find("serving job") != std::string::npos; }))
            << log();
        return std::atoi(read_text(cgroup_ + "/cgroup.procs").c_str());
    }
    // The pid of the launch's watcher, once it waits.
    pid_t watcher_pid() const {
        const std::string_view prefix = "the watcher (pid ";
        EXPECT_TRUE(eventually([&] { return log().find(prefix) != std::string::npos; })) << log();
        const auto text = log();
        const auto at = text.find(prefix);
        return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + prefix.size());
    }
    // The two halves of the module's own teardown: the job's bootout, and later the removal of
    // the storage entries.
    int bootout() const { return run({HALVERN_LAUNCHCTL, "bootout", target_}); }
    void remove_storage_entries() const {
        ::unlink(job_file_.c_str());
        ::unlink(log_.c_str());
    }

    Connection& connection() {
        if (!connection_) {
            connection_.emplace(Connection::client(label_));
        }
        return *connection_;
    }
    void close_connection() { connection_.reset(); }

    // The helper's answer to `dictionary`, or the transport's error text.
    std::expected<protocol::Response, std::string> send(Dictionary dictionary) {
        auto reply = connection().request(std::move(dictionary));
        if (!reply) {
            return std::unexpected(reply.error().message());
        }
        if (reply->dictionary.get_u64("version") != 1U) {
            return std::unexpected("reply without version 1");
        }
        const std::string* payload = reply->dictionary.get_data("payload");
        if (payload == nullptr) {
            return std::unexpected("reply without payload");
        }
        auto response = protocol::decode(*payload);
        if (!response) {
            return std::unexpected(response.error().message());
        }
        return *response;
    }
    std::expected<protocol::Response, std::string> send(protocol::Request request) {
        return send(message(std::move(request)));
    }
    std::expected<protocol::Response, std::string> launch(protocol::Launch record,
                                                          const Streams& streams,
                                                          int reservation = -1) {
        Dictionary dictionary = message(std::move(record));
        const char* keys[] = {"stdin", "stdout", "stderr"};
        for (int stream = 0; stream < 3; ++stream) {
            EXPECT_TRUE(dictionary.set_fd(keys[stream], streams.helper[stream].get()));
        }
        dictionary.set_u64("has-reservation", reservation >= 0 ? 1 : 0);
        if (reservation >= 0) {
            EXPECT_TRUE(dictionary.set_fd("reservation", reservation));
        }
        return send(std::move(dictionary));
    }

    // Polls until the helper reports an exit (at most `limit`).
    std::optional<protocol::Exited> wait_for_exit(
        std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto deadline = steady_clock::now() + limit;
        while (steady_clock::now() < deadline) {
            const auto response = send(protocol::Poll{});
            if (!response) {
                ADD_FAILURE() << response.error();
                return std::nullopt;
            }
            if (const auto* exited = std::get_if<protocol::Exited>(&*response)) {
                return *exited;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

  private:
    halvern_sys::testing::TemporaryDirectory storage_;
    std::string label_, target_, cgroup_, log_, job_file_;
    int bootstrap_status_ = -1;
    UniqueFd log_reader_;
    std::optional<Connection> connection_;
};

std::string failure_text(const std::expected<protocol::Response, std::string>& response) {
    if (!response) {
        return "transport: " + response.error();
    }
    if (const auto* failed = std::get_if<protocol::Failed>(&*response)) {
        return std::string(protocol::stage_name(failed->stage)) + ": " + failed->detail;
    }
    return "not a failure";
}

std::uint32_t running_pid(const std::expected<protocol::Response, std::string>& response) {
    if (!response || !std::holds_alternative<protocol::Running>(*response)) {
        ADD_FAILURE() << "not Running: " << failure_text(response);
        return 0;
    }
    return std::get<protocol::Running>(*response).pid;
}

bool is_ready(const std::expected<protocol::Response, std::string>& response) {
    return response && std::holds_alternative<protocol::Ready>(*response);
}

class HelperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto reason = halvern_platform_testing::job_cgroups_unavailable()) {
            HALVERN_SKIP_WITHOUT_SYSTEM(*reason);
        }
    }

    std::unique_ptr<HelperJob> start_job(pid_t application = ::getpid(),
                                         std::string helper = HALVERN_HELPER) {
        auto job = std::make_unique<HelperJob>(application, std::move(helper));
        EXPECT_TRUE(job->bootstrapped()) << job->log();
        return job;
    }

    // The test peer as an application of its own that launches `script` in the job (`hold`
    // says how): it is started first, the job names it, it learns the job's label on its
    // standard input and says "running" and the pids it started on its standard output.
    struct PeerApplication {
        pid_t pid = -1;
        std::unique_ptr<HelperJob> job;
        std::string running;  // the pids after "running ", or what it said instead
        // Kept open: the peer ends when its input ends, and must not meet a closed output.
        halvern_sys::UniqueFd input;
        halvern_sys::UniqueFd output;
    };
    PeerApplication launch_from_peer(const std::string& hold, const std::string& script) {
        auto input = halvern_sys::make_pipe().value();
        auto output = halvern_sys::make_pipe().value();
        halvern_sys::SpawnRequest request;
        request.program = HALVERN_TEST_PEER;
        request.arguments = {HALVERN_TEST_PEER, "launch", hold, "/bin/sh", "-c", script};
        request.standard_streams = {input.read.get(), output.write.get(), 2};
        const auto peer = halvern_sys::spawn(request);
        if (!peer) {
            ADD_FAILURE() << "cannot start the test peer";
            return {};
        }
        input.read.reset();
        output.write.reset();
        PeerApplication application{
            *peer, start_job(*peer), {}, std::move(input.write), std::move(output.read)};
        if (!halvern_sys::write_all(application.input.get(), application.job->label() + "\n")) {
            ADD_FAILURE() << "cannot tell the test peer its label";
        }
        char byte = 0;
        while (halvern_sys::read_some(application.output.get(), std::span(&byte, 1)).value_or(0) ==
                   1 &&
               byte != '\n') {
            application.running.push_back(byte);
        }
        if (application.running.starts_with("running ")) {
            application.running.erase(0, 8);
        } else {
            ADD_FAILURE() << application.running << application.job->log();
        }
        return application;
    }
};

protocol::Launch shell(std::string script, std::optional<Duration> timeout = std::nullopt) {
    return protocol::Launch{"/bin/sh", {"-c", std::move(script)}, "/", {}, timeout};
}

TEST_F(HelperTest, StreamsCarryTheExactBytesAndReachEndOfFile) {
    auto job = start_job();
    ASSERT_TRUE(is_ready(job->send(protocol::Hello{})));
    auto streams = Streams::piped();
    running_pid(job->launch(shell("cat; printf 'to\\0err' >&2; exit 3"), streams));
    // The helper closed its copies at once: only the command holds the pipes now.
    for (auto& stream : streams.helper) {
        stream.reset();
    }
    ASSERT_TRUE(halvern_sys::write_all(streams.input.get(), std::string("in\0put\n", 7)));
    streams.input.reset();
    EXPECT_EQ(halvern_sys::read_to_end(streams.output.get()).value(), std::string("in\0put\n", 7));
    EXPECT_EQ(halvern_sys::read_to_end(streams.error.get()).value(), std::string("to\0err", 6));
    const auto exited = job->wait_for_exit();
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->raw_status, 3 << 8);
    EXPECT_FALSE(exited->timed_out);
    // The same answer every time once the command was reaped.
    for (int poll = 0; poll < 3; ++poll) {
        const auto again = job->send(protocol::Poll{});
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, protocol::Response(*exited));
    }
}

TEST_F(HelperTest, CommandGetsOnlyItsStreamsEnvironmentDirectoryAndGroup) {
    auto job = start_job();
    ASSERT_TRUE(is_ready(job->send(protocol::Hello{})));
    // The test's own process carries a blocked and an ignored signal; the command must not.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ::sigprocmask(SIG_BLOCK, &blocked, &previous);
    auto streams = Streams::null();
    // A bare name is looked up in the record's own PATH.
    const protocol::Launch record{"sleep",
                                  {"30"},
                                  "/usr",
                                  {{"A", "1"}, {"B", "two words"}, {"PATH", "/usr/bin:/bin"}},
                                  std::nullopt};
    const pid_t pid = static_cast<pid_t>(running_pid(job->launch(record, streams)));
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_GT(pid, 0);
    const std::string proc = "/proc/" + std::to_string(pid);

    // The helper answers Running as soon as the start returns, before the kernel has laid out
    // the program's environment.
    ASSERT_TRUE(program_in_place(pid));
    EXPECT_EQ(settled_descriptors(pid), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(read_text(proc + "/environ"),
              std::string("A=1\0B=two words\0PATH=/usr/bin:/bin\0", 35));
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), "/usr");
    EXPECT_EQ(::getpgid(pid), pid);
    EXPECT_NE(::getsid(pid), ::getsid(0));
    const auto status = read_text(proc + "/status");
    EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
    EXPECT_NE(status.find("SigIgn:\t0000000000000000"), std::string::npos) << status;
    // In the job's cgroup, not under the test process.
    EXPECT_NE(
        read_text(proc + "/cgroup")
            .find("0::" + halvern_platform::job_cgroup_path(::geteuid(), job->label()) + "\n"),
        std::string::npos);
    EXPECT_FALSE(halvern_platform_testing::descends_from(pid, ::getpid()));
    // Nothing was created beside the job file and the log.
    EXPECT_EQ(directory_names(job->storage()),
              (std::vector<std::string>{"helper.log", "helper.plist"}));
    const auto running = job->send(protocol::Poll{});
    ASSERT_TRUE(running) << running.error();
    EXPECT_EQ(*running, protocol::Response(protocol::Running{static_cast<std::uint32_t>(pid)}));
    // Nothing of the environment reaches the log.
    EXPECT_EQ(job->log().find("two words"), std::string::npos) << job->log();
}

TEST_F(HelperTest, DeadlineKillsTheCommandAndSaysSo) {
    auto job = start_job();
    ASSERT_TRUE(is_ready(job->send(protocol::Hello{})));
    auto streams = Streams::null();
    const auto started = steady_clock::now();
    running_pid(job->launch(
        protocol::Launch{"/bin/sleep", {"10"}, "/", {}, Duration::from_millis(200)}, streams));
    const auto exited = job->wait_for_exit();
    const auto elapsed = steady_clock::now() - started;
    ASSERT_TRUE(exited);
    EXPECT_TRUE(exited->timed_out);
    EXPECT_TRUE(WIFSIGNALED(exited->raw_status));
    EXPECT_EQ(WTERMSIG(exited->raw_status), SIGKILL);
    EXPECT_GE(elapsed, std::chrono::milliseconds(200));
}

TEST_F(HelperTest, ZeroDeadlineEndsTheCommandAtOnce) {
    auto job = start_job();
    ASSERT_TRUE(is_ready(job->send(protocol::Hello{})));
    auto streams = Streams::null();
    running_pid(job->launch(protocol::Launch{"/bin/sleep", {"10"}, "/", {}, Duration()}, streams));
    const auto exited = job->wait_for_exit(std::chrono::seconds(8));
    ASSERT_TRUE(exited);
    EXPECT_TRUE(exited->timed_out);
}

// A Seatbelt stand-in that shows what it was given: its arguments, the words on descriptor 3
// (one a line) and whether that descriptor can be written.
constexpr const char* stand_in_script = R"(#!/bin/sh
printf '%s|' "$@"; echo
if [ -e /proc/$$/fd/3 ]; then
  tr '\0' '\n' <&3
  if printf x >&3 2>/dev/null; then echo writable; else echo sealed; fi
else
  echo "no descriptor 3"
fi
if [ -S /proc/$$/fd/4 ]; then
  /usr/bin/python3 -c 'import os, socket, sys
keeper = socket.socket(fileno=4)
held = os.open(sys.argv[1], os.O_WRONLY | os.O_NONBLOCK)
socket.send_fds(keeper, [b"g"], [held])
print("keeper says", keeper.recv(1).decode())' "$HELD"
fi
)";

TEST_F(HelperTest, TheStandInBesideTheHelperGetsItsProfileThroughASealedDescriptor) {
    // The helper in a directory of its own, with the stand-in beside it; a second copy of the
    // stand-in elsewhere is any other program.
    const halvern_sys::testing::TemporaryDirectory tools, elsewhere;
    const std::string helper = tools.join("halvern-macos-helper");
    std::filesystem::copy_file(HALVERN_HELPER, helper);
    for (const auto& stand_in :
         {tools.join("halvern-sandbox-exec"), elsewhere.join("halvern-sandbox-exec")}) {
        std::ofstream(stand_in) << stand_in_script;
        ::chmod(stand_in.c_str(), 0755);
    }
    // One argument past the kernel's 128 KiB.
    const std::string long_profile = "(version 1)" + std::string(140'000, ';');
    struct Case {
        const char* name;
        std::string program;
        std::string profile;
        std::string output;  // empty: the start fails
    };
    const Case cases[] = {
        {"the stand-in, a long profile", tools.join("halvern-sandbox-exec"), long_profile,
         "--profile-fd|3|--guard-keeper-fd|4|--|/bin/true|x|\n-p\n" + long_profile +
             "\n-DA=1\nsealed\nkeeper says k\n"},
        {"the stand-in, a short profile", tools.join("halvern-sandbox-exec"), "(version 1)",
         "--profile-fd|3|--guard-keeper-fd|4|--|/bin/true|x|\n-p\n(version 1)\n-DA=1\nsealed\n"
         "keeper says k\n"},
        {"another program, a short profile", elsewhere.join("halvern-sandbox-exec"), "(version 1)",
         "-p|(version 1)|-DA=1|--|/bin/true|x|\nno descriptor 3\n"},
        {"another program, a long profile", elsewhere.join("halvern-sandbox-exec"), long_profile,
         ""},
    };
    // What the stand-in hands the keeper: a FIFO's writing end, whose reader sees its end only
    // once the keeper lets it go.
    const std::string held = tools.join("held");
    ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
    const UniqueFd reader(::open(held.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    const auto writer_gone = [&reader] {
        pollfd ready{reader.get(), POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLHUP) != 0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto job = start_job(::getpid(), helper);
        ASSERT_TRUE(is_ready(job->send(protocol::Hello{})));
        auto streams = Streams::piped();
        const protocol::Launch record{c.program,
                                      {"-p", c.profile, "-DA=1", "--", "/bin/true", "x"},
                                      "/",
                                      {{"HELD", held}},
                                      std::nullopt};
        const auto response = job->launch(record, streams);
        if (c.output.empty()) {
            const auto* failed = response ? std::get_if<protocol::Failed>(&*response) : nullptr;
            ASSERT_NE(failed, nullptr) << failure_text(response);
            EXPECT_EQ(failed->stage, protocol::Stage::ProcessStart);
            EXPECT_EQ(failed->native_code, E2BIG);
            continue;
        }
        running_pid(response);
        for (auto& stream : streams.helper) {
            stream.reset();
        }
        streams.input.reset();
        EXPECT_EQ(halvern_sys::read_to_end(streams.output.get()).value(), c.output);
        const auto exited = job->wait_for_exit();
        ASSERT_TRUE(exited);
        EXPECT_EQ(exited->raw_status, 0);
        if (c.output.ends_with("keeper says k\n")) {
            // Held past the command's end, for as long as the job lives.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_FALSE(writer_gone());
            job.reset();
            EXPECT_TRUE(eventually(writer_gone));
        }
    }
}

TEST_F(HelperTest, RequestsOutOfOrderFailWithProtocol) {
    auto job = start_job();
    auto streams = Streams::null();
    const auto protocol_failure = [](const auto& response) {
        return failure_text(response).starts_with("Protocol: ");
    };
    EXPECT_TRUE(protocol_failure(job->launch(shell("true"), streams)))
        << failure_text(job->launch(shell("true"), streams));
    EXPECT_TRUE(protocol_failure(job->send(protocol::Poll{})));
    ASSERT_TRUE(is_ready(job->send(protocol::Hello{})));
    EXPECT_TRUE(protocol_failure(job->send(protocol::Terminate{})));
    EXPECT_TRUE(protocol_failure(job->send(protocol::Poll{})));  // nothing launched yet
    running_pid(job->launch(shell("sleep 30"), streams));
    EXPECT_TRUE(protocol_failure(job->launch(shell("true"), streams)));
    EXPECT_TRUE(protocol_failure(job->send(protocol::Terminate{})));
    EXPECT_TRUE(is_ready(job->send(protocol::Hello{})));
    Dictionary version_two = message(protocol::Poll{});
    version_two.set_u64("version", 2);
    EXPECT_TRUE(protocol_failure(job->send(std::move(version_two))));
    Dictionary garbage;
    garbage.set_u64("version", 1);
    garbage.set_data("payload", "{");
    EXPECT_TRUE(protocol_failure(job->send(std::move(garbage))));
    // Still serving, and still running the one command.
    const auto running = job->send(protocol::Poll{});
    ASSERT_TRUE(running) << running.error();
    EXPECT_TRUE(std::holds_alternative<protocol::Running>(*running));
}

TEST_F(HelperTest, InvalidLaunchesFail) {
    const auto relative = [] {
        auto record = shell("true");
        record.directory = "tmp";
        return record;
    }();
    auto duplicate = shell("true");
    duplicate.environment = {{"A", "1"}, {"A", "2"}};
    const struct {
        protocol::Launch record;
        std::string_view expected;
    } cases[] = {
        {relative, "Protocol: helper command working directory is not absolute"},
        {duplicate, "Protocol: helper command environment contains a duplicate name"},
        {protocol::Launch{"/nonexistent/program", {}, "/", {}, std::nullopt},
         "ProcessStart: cannot execute the program: No such file or directory (os error 2)"},
        {protocol::Launch{"/bin/true", {}, "/nonexistent", {}, std::nullopt},
         "ProcessStart: cannot enter the working directory: No such file or directory (os error "
         "2)"},
    };
    for (const auto& test : cases) {
        auto job = start_job();
        ASSERT_TRUE(is_ready(job->send(protocol::Hello{})));
        auto streams = Streams::null();
        const auto response = job->launch(test.record, streams);
        EXPECT_EQ(failure_text(response), test.expected);
        if (response && std::holds_alternative<protocol::Failed>(*response) &&
            std::get<protocol::Failed>(*response).stage == protocol::Stage::ProcessStart) {
            EXPECT_EQ(std::get<protocol::Failed>(*response).native_code, ENOENT);
        }
    }
}

// A bare name is searched as execvp searches it: past a missing and a denied file, and a file
// that is no executable runs as a script of /bin/sh; a name denied everywhere says so.
TEST_F(HelperTest, ABareNameIsSearchedInThePathLikeExecvp) {
    const halvern_sys::testing::TemporaryDirectory scratch;
    const std::string base = scratch.path();
    for (const auto& [directory, mode] : {std::pair{"/denied", 0644}, std::pair{"/ok", 0755}}) {
        std::filesystem::create_directory(base + directory);
        const std::string file = base + directory + "/tool";
        std::ofstream(file) << "exit 5\n";
        ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(mode)), 0);
    }
    const auto launch_with_path = [](std::string path) {
        return protocol::Launch{"tool", {}, "/", {{"PATH", std::move(path)}}, std::nullopt};
    };
    {
        auto job = start_job();
        ASSERT_TRUE(is_ready(job->send(protocol::Hello{})));
        auto streams = Streams::null();
        running_pid(job->launch(
            launch_with_path(base + "/missing:" + base + "/denied:" + base + "/ok"), streams));
        const auto exited = job->wait_for_exit();
        ASSERT_TRUE(exited);
        EXPECT_EQ(exited->raw_status, 5 << 8);
    }
    auto job = start_job();
    ASSERT_TRUE(is_ready(job->send(protocol::Hello{})));
    auto streams = Streams::null();
    EXPECT_EQ(
        failure_text(job->launch(launch_with_path(base + "/denied:" + base + "/missing"), streams)),
        "ProcessStart: cannot execute the program: Permission denied (os error 13)");
}

TEST_F(HelperTest, AnotherProcessGetsNoAnswer) {
    auto job = start_job();
    auto output = halvern_sys::make_pipe().value();
    halvern_sys::SpawnRequest request;
    request.program = HALVERN_TEST_PEER;
    request.arguments = {HALVERN_TEST_PEER, "hello", job->label()};
    request.standard_streams = {-1, output.write.get(), 2};
    const auto peer = halvern_sys::spawn(request);
    ASSERT_TRUE(peer);
    output.write.reset();
    EXPECT_EQ(halvern_sys::read_to_end(output.read.get()).value(), "connection aborted\n");
    EXPECT_EQ(halvern_sys::wait_for_child(*peer).value(), 0);
    // The application is still served afterwards, and a second connection of its own is not.
    EXPECT_TRUE(is_ready(job->send(protocol::Hello{})));
    auto second = Connection::client(job->label());
    const auto refused = second.request(message(protocol::Hello{}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "connection aborted");
    EXPECT_TRUE(is_ready(job->send(protocol::Hello{})));
}

TEST_F(HelperTest, RefusedConnectionsPastTheFirstFewAreNotLogged) {
    // Any local user may connect to the service name: a log line for each refusal would let
    // them grow the log of a root launch without bound.
    auto job = start_job();
    ASSERT_TRUE(is_ready(job->send(protocol::Hello{})));
    for (int i = 0; i < 100; ++i) {
        auto refused = Connection::client(job->label());
        ASSERT_FALSE(refused.request(message(protocol::Hello{})));
    }
    // Answered after every refusal: the refusals were all logged or passed over by then.
    EXPECT_TRUE(is_ready(job->send(protocol::Hello{})));
    const auto log = job->log();
    std::size_t logged = 0;
    for (auto at = log.find("refused a connection"); at != std::string::npos;
         at = log.find("refused a connection", at + 1)) {
        ++logged;
    }
    EXPECT_EQ(logged, 8U) << log;
    EXPECT_NE(log.find("refusing further connections without logging them"), std::string::npos)
        << log;
}

std::uintmax_t size_of(const std::string& file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    return error ? 0 : size;
}

TEST_F(HelperTest, ApplicationEndingEndsEveryProcessOfTheLaunchAndRemovesIt) {
    // Held open by a child of the application, the connection outlives it, so its end alone
    // counts; alone, the connection closes before the kernel reports the end, as when a host is
    // killed.
    for (const std::string hold : {"hold", "alone"}) {
        SCOPED_TRACE(hold);
        const halvern_sys::testing::TemporaryDirectory scratch;
        const auto ticks = scratch.join("ticks");
        // A daemon in a session of its own, out of the command's process group, keeps writing.
        const std::string script =
            "setsid sh -c 'while :; do echo x >> " + ticks + "; sleep 0.01; done' & exec sleep 30";
        // The application is a process of its own here.
        auto application = launch_from_peer(hold, script);
        ASSERT_TRUE(application.job);
        const auto& job = application.job;
        auto helper_pidfd = halvern_platform::open_pidfd(job->helper_pid());
        ASSERT_TRUE(helper_pidfd);
        std::istringstream words(application.running);
        pid_t command = 0;
        pid_t holder = 0;
        words >> command >> holder;
        auto command_pidfd = halvern_platform::open_pidfd(command);
        ASSERT_TRUE(command_pidfd);
        ASSERT_TRUE(eventually([&] { return size_of(ticks) > 0; })) << job->log();

        ::kill(application.pid, SIGKILL);
        (void)halvern_sys::wait_for_child(application.pid);
        EXPECT_TRUE(ends_within(command_pidfd->get(), std::chrono::seconds(10))) << job->log();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto written = size_of(ticks);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(size_of(ticks), written) << "the daemon lives on";
        EXPECT_TRUE(ends_within(helper_pidfd->get(), std::chrono::seconds(10))) << job->log();
        EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(job->cgroup()); }));
        EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(job->storage()); }))
            << job->log();
        if (holder > 0) {
            ::kill(holder, SIGKILL);
        }
    }
}

// The mount point of the cgroup v1 freezer hierarchy, when this machine has one.
std::optional<std::string> freezer_mount() {
    std::istringstream lines(read_text("/proc/self/mountinfo"));
    for (std::string line; std::getline(lines, line);) {
        const auto separator = line.find(" - ");
        if (separator == std::string::npos) {
            continue;
        }
        std::istringstream before(line.substr(0, separator));
        std::istringstream after(line.substr(separator + 3));
        std::string id, parent, device, root, mount_point, type, source, options;
        before >> id >> parent >> device >> root >> mount_point;
        after >> type >> source >> options;
        if (type == "cgroup" && ("," + options + ",").find(",freezer,") != std::string::npos) {
            return mount_point;
        }
    }
    return std::nullopt;
}

// A group of the cgroup v1 freezer that the test makes, and always thaws and removes again.
class FrozenGroup {
  public:
    explicit FrozenGroup(const std::string& mount)
        : path_(mount + "/" + halvern_platform_testing::unique_name("halvern-test-frozen")) {
        made_ = ::mkdir(path_.c_str(), 0755) == 0;
    }
    ~FrozenGroup() {
        thaw();
        (void)eventually([&] { return ::rmdir(path_.c_str()) == 0 || errno == ENOENT; },
                         std::chrono::seconds(5));
    }
    bool made() const { return made_; }
    bool freeze(pid_t pid) const {
        return write(path_ + "/cgroup.procs", std::to_string(pid)) &&
               write(path_ + "/freezer.state", "FROZEN") &&
               eventually([&] { return read_text(path_ + "/freezer.state") == "FROZEN\n"; });
    }
    void thaw() const {
        if (made_) {
            (void)write(path_ + "/freezer.state", "THAWED");
        }
    }

  private:
    static bool write(const std::string& file, const std::string& text) {
        UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
        return fd && halvern_sys::write_all(fd.get(), text);
    }

    std::string path_;
    bool made_ = false;
};

// With its application gone, the watcher is the last to guard the launch. A process that the
// kill cannot end yet (one frozen here, as one in an uninterruptible wait, an fsync of much dirty
// data say, cannot be ended until the wait does) keeps the watcher watching, the job's cgroup
// and the storage in place, for as long as it lives; once it has ended, all three go.
TEST_F(HelperTest, WatcherWaitsForAProcessTheKillCannotEndYet) {
    // The v1 freezer is only this test's way to hold a process that a kill cannot end yet, not a
    // facility the system needs (v2's freezer lets a kill through): a machine without it skips
    // the test even where every facility the system needs is required.
    const auto mount = freezer_mount();
    if (!mount) {
        GTEST_SKIP() << "no cgroup v1 freezer hierarchy is mounted";
    }
    const FrozenGroup frozen(*mount);
    if (!frozen.made()) {
        GTEST_SKIP() << "cannot make a group of the cgroup v1 freezer";
    }
    auto application = launch_from_peer("alone", "exec sleep 60");
    ASSERT_TRUE(application.job);
    const auto& job = application.job;
    auto watcher_pidfd = halvern_platform::open_pidfd(job->watcher_pid());
    ASSERT_TRUE(watcher_pidfd);
    const pid_t command = std::atoi(application.running.c_str());
    auto command_pidfd = halvern_platform::open_pidfd(command);
    ASSERT_TRUE(command_pidfd);
    ASSERT_TRUE(frozen.freeze(command)) << job->log();

    ::kill(application.pid, SIGKILL);
    (void)halvern_sys::wait_for_child(application.pid);
    EXPECT_TRUE(eventually([&] {
        return job->log().find("still has live processes") != std::string::npos;
    })) << job->log();
    // Past the launcher's own wait, with the command still there.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_FALSE(ends_within(command_pidfd->get(), std::chrono::milliseconds(0)));
    EXPECT_FALSE(ends_within(watcher_pidfd->get(), std::chrono::milliseconds(0))) << job->log();
    EXPECT_TRUE(std::filesystem::exists(job->cgroup())) << job->log();
    EXPECT_TRUE(std::filesystem::exists(job->storage())) << job->log();

    frozen.thaw();
    EXPECT_TRUE(ends_within(command_pidfd->get(), std::chrono::seconds(10))) << job->log();
    EXPECT_TRUE(ends_within(watcher_pidfd->get(), std::chrono::seconds(10))) << job->log();
    EXPECT_FALSE(std::filesystem::exists(job->cgroup())) << job->log();
    EXPECT_FALSE(std::filesystem::exists(job->storage())) << job->log();
}

TEST_F(HelperTest, ClosedConnectionKillsTheCommandAndEndsTheHelper) {
    auto job = start_job();
    const pid_t helper = job->helper_pid();
    auto helper_pidfd = halvern_platform::open_pidfd(helper);
    ASSERT_TRUE(helper_pidfd);
    ASSERT_TRUE(is_ready(job->send(protocol::Hello{})));
    auto streams = Streams::null();
    const pid_t command = static_cast<pid_t>(running_pid(job->launch(shell("sleep 30"), streams)));
    auto command_pidfd = halvern_platform::open_pidfd(command);
    ASSERT_TRUE(command_pidfd);
    job->close_connection();
    EXPECT_TRUE(ends_within(command_pidfd->get(), std::chrono::seconds(10))) << job->log();
    const auto deadline = steady_clock::now() + std::chrono::seconds(10);
    while (job->log().find("connection closed") == std::string::npos &&
           steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_NE(job->log().find("connection closed"), std::string::npos) << job->log();
    EXPECT_TRUE(ends_within(helper_pidfd->get(), std::chrono::seconds(10)));
}

// The watcher lives outside the job's cgroup, where no kill of the job reaches it, and ends the
// launch when the helper ends, however that comes: killed (as the kernel's out-of-memory killer
// may choose it) while its command streams, or done because the module's teardown closed the
// connection and a bootout runs beside it.
TEST_F(HelperTest, WatcherEndsTheLaunchWhenTheHelperEnds) {
    for (const std::string end : {"killed", "connection closed"}) {
        SCOPED_TRACE(end);
        auto job = start_job();
        const pid_t helper = job->helper_pid();
        const pid_t watcher = job->watcher_pid();
        auto helper_pidfd = halvern_platform::open_pidfd(helper);
        auto watcher_pidfd = halvern_platform::open_pidfd(watcher);
        ASSERT_TRUE(helper_pidfd && watcher_pidfd);
        EXPECT_TRUE(
            read_text("/proc/" + std::to_string(watcher) + "/cgroup")
                .ends_with("0::" + halvern_platform::job_cgroup_parent(::geteuid()) + "\n"));
        ASSERT_TRUE(is_ready(job->send(protocol::Hello{})));
        auto streams = Streams::piped();
        const pid_t command = static_cast<pid_t>(
            running_pid(job->launch(shell("while :; do echo x; done"), streams)));
        auto command_pidfd = halvern_platform::open_pidfd(command);
        ASSERT_TRUE(command_pidfd);
        for (auto& stream : streams.helper) {
            stream.reset();
        }
        char byte = 0;
        ASSERT_EQ(halvern_sys::read_some(streams.output.get(), std::span(&byte, 1)).value_or(0),
                  1U);
        if (end == "killed") {
            ASSERT_EQ(::kill(helper, SIGKILL), 0);
        } else {
            job->close_connection();
            const int bootout = job->bootout();
            // Whichever removes the job first, the bootout or the watcher, the job is gone.
            EXPECT_TRUE(bootout == 0 || bootout == (3 << 8)) << bootout;
        }
        ASSERT_TRUE(ends_within(command_pidfd->get(), std::chrono::seconds(10))) << job->log();
        // The command's output reaches its end: nothing of the launch holds the pipe.
        EXPECT_TRUE(halvern_sys::read_to_end(streams.output.get()).has_value());
        EXPECT_TRUE(ends_within(watcher_pidfd->get(), std::chrono::seconds(10))) << job->log();
        EXPECT_FALSE(std::filesystem::exists(job->cgroup())) << job->log();
        EXPECT_FALSE(std::filesystem::exists(job->storage())) << job->log();
        EXPECT_TRUE(ends_within(helper_pidfd->get(), std::chrono::seconds(1)));
    }
}

// A helper whose application is gone before the watcher could watch it (its host killed during
// the launch) is the only one left to end the launch: it removes the job's cgroup and storage.
TEST_F(HelperTest, HelperWithoutItsApplicationEndsTheLaunch) {
    const auto exited = halvern_sys::spawn([] {
        halvern_sys::SpawnRequest request;
        request.program = "/bin/true";
        request.arguments = {"/bin/true"};
        request.standard_streams = {-1, -1, 2};
        return request;
    }());
    ASSERT_TRUE(exited);
    ASSERT_TRUE(halvern_sys::wait_for_child(*exited));
    const auto own_version =
        static_cast<std::int64_t>(halvern_platform::read_start_time(::getpid()).value());
    const struct Case {
        const char* name;
        pid_t application;
        std::int64_t version;
        const char* logged;
    } cases[] = {
        {"the application is gone", *exited, 1, "is not running"},
        {"a later process has the application's pid", ::getpid(), own_version + 1,
         "is not the generation named"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HelperJob job(c.application, HALVERN_HELPER, 0700, c.version);
        ASSERT_TRUE(job.bootstrapped()) << job.log();
        EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(job.storage()); }));
        EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(job.cgroup()); }));
        EXPECT_EQ(failure_text(job.send(protocol::Hello{})), "transport: connection aborted");
    }
}

// A socket made in a network namespace of its own, which the socket keeps alive.
UniqueFd socket_in_new_namespace() {
    UniqueFd socket;
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) == 0) {
            socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        }
    }).join();
    return socket;
}

ino_t namespace_inode(int socket) {
    UniqueFd space(::ioctl(socket, SIOCGSKNS));
    struct stat status {};
    return space && ::fstat(space.get(), &status) == 0 ? status.st_ino : 0;
}

TEST_F(HelperTest, ReservationPutsTheCommandInItsNetworkNamespace) {
    const UniqueFd reservation = socket_in_new_namespace();
    ASSERT_TRUE(reservation) << "cannot make a network namespace";
    auto job = start_job();
    ASSERT_TRUE(is_ready(job->send(protocol::Hello{})));
    auto streams = Streams::null();
    const pid_t command =
        static_cast<pid_t>(running_pid(job->launch(shell("sleep 30"), streams, reservation.get())));
    struct stat command_namespace {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(command) + "/ns/net").c_str(), &command_namespace),
              0);
    struct stat own_namespace {};
    ASSERT_EQ(::stat("/proc/self/ns/net", &own_namespace), 0);
    EXPECT_EQ(command_namespace.st_ino, namespace_inode(reservation.get()));
    EXPECT_NE(command_namespace.st_ino, own_namespace.st_ino);
    EXPECT_EQ(settled_descriptors(command), (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(HelperTest, ReservationWithoutANamespaceFailsTheLaunch) {
    auto job = start_job();
    ASSERT_TRUE(is_ready(job->send(protocol::Hello{})));
    auto streams = Streams::null();
    auto not_a_socket = halvern_sys::make_pipe().value();
    const auto response = job->launch(shell("true"), streams, not_a_socket.read.get());
    ASSERT_TRUE(response) << response.error();
    const auto* failed = std::get_if<protocol::Failed>(&*response);
    ASSERT_NE(failed, nullptr) << failure_text(response);
    EXPECT_EQ(failed->stage, protocol::Stage::ProcessStart);
    EXPECT_EQ(failed->native_code, ENOTTY);
    EXPECT_TRUE(failed->detail.starts_with("cannot read the reservation's network namespace: "))
        << failed->detail;
}

TEST_F(HelperTest, DeadlineThatCannotBeArmedFailsTheLaunchAndStartsNothing) {
    const struct {
        std::optional<Duration> timeout;
        bool starts;  // no timer is needed
    } cases[] = {
        {Duration::from_millis(200), false},
        {Duration(), false},
        {std::nullopt, true},
        {Duration::from_secs(std::uint64_t{1} << 50), true},  // never reached
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.timeout ? std::to_string(test.timeout->secs()) + " s" : "no limit");
        const halvern_sys::testing::TemporaryDirectory scratch;
        const auto marker = scratch.join("started");
        auto job = start_job(::getpid(), HALVERN_UNARMABLE_HELPER);
        ASSERT_TRUE(is_ready(job->send(protocol::Hello{})));
        auto streams = Streams::null();
        const auto response =
            job->launch(shell("touch " + marker + "; exec sleep 30", test.timeout), streams);
        if (test.starts) {
            EXPECT_GT(running_pid(response), 0U);
            continue;
        }
        ASSERT_TRUE(response) << response.error();
        const auto* failed = std::get_if<protocol::Failed>(&*response);
        ASSERT_NE(failed, nullptr) << failure_text(response);
        EXPECT_EQ(failed->stage, protocol::Stage::Deadline);
        EXPECT_EQ(failed->native_code, EMFILE);
        EXPECT_EQ(failed->detail,
                  "cannot arm the command's deadline: Too many open files (os error 24)");
        EXPECT_EQ(failure_text(job->send(protocol::Poll{})), "Protocol: no command was started");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(std::filesystem::exists(marker));
        EXPECT_EQ(read_text(job->cgroup() + "/cgroup.procs"),
                  std::to_string(job->helper_pid()) + "\n");
    }
}

// The processor time a process has used, in clock ticks.
long processor_ticks(pid_t pid) {
    const auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long user = 0;
    long system = 0;
    // After the name: state, then eleven fields up to utime and stime.
    for (int index = 0; index < 11; ++index) {
        fields >> field;
    }
    fields >> user >> system;
    return user + system;
}

int lowest_free_descriptor(pid_t pid) {
    std::set<int> open;
    for (const auto& name : directory_names("/proc/" + std::to_string(pid) + "/fd")) {
        open.insert(std::stoi(name));
    }
    int free = 0;
    while (open.contains(free)) {
        ++free;
    }
    return free;
}

std::size_t occurrences(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(HelperTest, AcceptFailuresPauseAndRetryInsteadOfSpinning) {
    auto job = start_job();
    // Limited once its start-up is over: the dynamic loader needs descriptors of its own.
    ASSERT_TRUE(eventually([&] { return job->log().find("serving job") != std::string::npos; }));
    const pid_t helper = job->helper_pid();
    // No descriptor left to the helper: a pending connection keeps the listener ready while
    // every accept fails.
    rlimit previous{};
    ASSERT_EQ(::prlimit(helper, RLIMIT_NOFILE, nullptr, &previous), 0);
    const rlimit exhausted{static_cast<rlim_t>(lowest_free_descriptor(helper)), previous.rlim_max};
    ASSERT_EQ(::prlimit(helper, RLIMIT_NOFILE, &exhausted, nullptr), 0);
    std::expected<protocol::Response, std::string> reply;
    std::jthread client([&] { reply = job->send(protocol::Hello{}); });
    const std::string failure = "cannot accept a connection: Too many open files (os error 24)";
    EXPECT_TRUE(eventually([&] { return job->log().find(failure) != std::string::npos; }))
        << job->log();
    const long before = processor_ticks(helper);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // A busy loop takes most of a processor; resting between attempts takes next to nothing.
    EXPECT_LT(processor_ticks(helper) - before, ::sysconf(_SC_CLK_TCK) / 5);
    ASSERT_EQ(::prlimit(helper, RLIMIT_NOFILE, &previous, nullptr), 0);
    client.join();
    EXPECT_TRUE(is_ready(reply)) << failure_text(reply) << job->log();
    EXPECT_EQ(occurrences(job->log(), failure), 1U) << job->log();
}

// Starts the helper as the launcher would, but from this process, so that it runs in this
// process's cgroup rather than the job's; its exit status and log.
std::pair<int, std::string> run_outside_job(const std::string& label, const std::string& storage) {
    auto listener = halvern_platform::xpc::listen_on_service(
        halvern_platform::xpc::service_socket_name(::geteuid(), label));
    auto log = halvern_sys::make_pipe().value();
    const std::vector<std::string> words{
        HALVERN_HELPER,
        "--halvern-macos-helper",
        label,
        std::to_string(::getpid()),
        std::to_string(halvern_platform::read_start_time(::getpid()).value()),
        fmt::format("user/{}/{}", ::geteuid(), label),
        storage};
    std::vector<char*> argv;
    for (const auto& word : words) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // dup2 onto itself would keep the descriptor close-on-exec.
        const int service = listener.value().get();
        if (::dup2(log.write.get(), 2) < 0 ||
            (service == 3 ? ::fcntl(3, F_SETFD, 0) : ::dup2(service, 3)) < 0) {
            ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    log.write.reset();
    const auto text = halvern_sys::read_to_end(log.read.get()).value_or("");
    return {halvern_sys::wait_for_child(pid).value().value_or(-1), text};
}

TEST_F(HelperTest, HelperOutsideItsJobCgroupRefusesToServe) {
    const halvern_sys::testing::TemporaryDirectory storage;
    storage.write("helper.plist", "");
    storage.write("helper.log", "");
    const auto label = halvern_platform_testing::unique_name("org.halvern.test.helper");
    const auto [status, log] = run_outside_job(label, storage.path());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(log.find("the helper does not run in the job's cgroup " +
                       halvern_platform::job_cgroup_path(::geteuid(), label)),
              std::string::npos)
        << log;
}

TEST_F(HelperTest, StorageOthersMayReachRefusesToServe) {
    HelperJob job(::getpid(), HALVERN_HELPER, 0755);
    ASSERT_TRUE(job.bootstrapped()) << job.log();
    EXPECT_EQ(failure_text(job.send(protocol::Hello{})), "transport: connection aborted");
    EXPECT_TRUE(eventually([&] {
        return job.log().find("storage is not a private owner directory") != std::string::npos;
    })) << job.log();
    // The job's cgroup is the helper's own and goes; storage that failed its checks stays.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(job.cgroup()); }));
    EXPECT_TRUE(std::filesystem::exists(job.storage()));
}

}  // namespace
