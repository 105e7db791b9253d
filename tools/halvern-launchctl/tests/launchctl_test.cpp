// Tests of the launcher run as a program.
#include "launchctl.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "halvern_json/sha256.hpp"
#include "halvern_platform/cgroup.hpp"
#include "halvern_platform/linux_process.hpp"
#include "halvern_platform/xpc_connection.hpp"
#include "halvern_platform/xpc_service.hpp"
#include "halvern_platform_testing/scratch_cgroup.hpp"
#include "halvern_platform_testing/system_requirement.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys/spawn.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"
#include "job_file_template.hpp"

extern char** environ;

namespace {

using halvern_platform::xpc::Connection;
using halvern_platform::xpc::Dictionary;
using halvern_sys::UniqueFd;
using halvern_text::Duration;

std::string read_text(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The digest variable a host gives a bootstrap of `arguments`: the digest of the job file as it
// is now, unless the case names one of its own (empty: the variable is not set at all).
std::vector<std::string> digest_environment(const std::vector<std::string>& arguments,
                                            std::optional<std::string> digest) {
    if (arguments.size() != 3 || arguments[0] != "bootstrap") {
        return {};
    }
    if (!digest) {
        digest = halvern_json::sha256_hex(read_text(arguments[2]));
    }
    if (digest->empty()) {
        return {};
    }
    return {fmt::format("{}={}", halvern_launchctl::job_digest_variable, *digest)};
}

// Runs the launcher with `arguments`; its exit status, or -1 when a signal ended it.
int launchctl(const std::vector<std::string>& arguments) {
    halvern_sys::SpawnRequest request;
    request.program = HALVERN_LAUNCHCTL;
    request.arguments = {HALVERN_LAUNCHCTL};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    for (char** variable = environ; *variable != nullptr; ++variable) {
        request.environment.emplace_back(*variable);
    }
    for (auto& variable : digest_environment(arguments, std::nullopt)) {
        request.environment.push_back(std::move(variable));
    }
    request.standard_streams = {0, 1, 2};
    const auto child = halvern_sys::spawn(request);
    if (!child) {
        return -1;
    }
    const auto status = halvern_sys::wait_for_child(*child);
    return status && *status && WIFEXITED(**status) ? WEXITSTATUS(**status) : -1;
}

struct Outcome {
    int status;  // the exit status, or -1 when a signal ended it
    std::string error;
};

Outcome outcome_of(pid_t child, UniqueFd error_pipe) {
    auto error = halvern_sys::read_to_end(error_pipe.get());
    const auto status = halvern_sys::wait_for_child(child);
    return {status && *status && WIFEXITED(**status) ? WEXITSTATUS(**status) : -1,
            error.value_or("(unreadable)")};
}

// Runs the launcher with `arguments` and keeps what it writes to standard error; a bootstrap is
// given `digest` (by default, the job file's own). Its standard input is `input`, and `extra`
// is added to its environment.
Outcome launchctl_outcome(const std::vector<std::string>& arguments,
                          std::optional<std::string> digest = std::nullopt, int input = 0,
                          const std::vector<std::string>& extra = {}) {
    auto pipe = halvern_sys::make_pipe();
    if (!pipe) {
        return {-1, "no pipe"};
    }
    halvern_sys::SpawnRequest request;
    request.program = HALVERN_LAUNCHCTL;
    request.arguments = {HALVERN_LAUNCHCTL};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.environment = digest_environment(arguments, std::move(digest));
    request.environment.insert(request.environment.end(), extra.begin(), extra.end());
    request.standard_streams = {input, 1, pipe->write.get()};
    const auto child = halvern_sys::spawn(request);
    pipe->write.reset();
    if (!child) {
        return {-1, child.error().message()};
    }
    return outcome_of(*child, std::move(pipe->read));
}

// Runs the launcher with `arguments` as a caller that ignores SIGCHLD, so that the kernel reaps
// the launcher's children itself and no wait for them can succeed; keeps its standard error.
Outcome launchctl_outcome_ignoring_children(const std::vector<std::string>& arguments) {
    auto pipe = halvern_sys::make_pipe();
    if (!pipe) {
        return {-1, "no pipe"};
    }
    // Everything the child needs is made before the fork: it only makes system calls.
    std::vector<std::string> words = {HALVERN_LAUNCHCTL};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    auto variables = digest_environment(arguments, std::nullopt);
    std::vector<char*> envp;
    for (auto& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        return {-1, "no fork"};
    }
    if (child == 0) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        if (::sigaction(SIGCHLD, &ignore, nullptr) == 0 && ::dup2(pipe->write.get(), 2) >= 0) {
            ::execve(argv[0], argv.data(), envp.data());
        }
        ::_exit(126);
    }
    pipe->write.reset();
    return outcome_of(child, std::move(pipe->read));
}

template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A private launch directory with its log and job file, a unique label, and the job's cgroup
// removed again whatever the test did.
class LaunchctlFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        const uid_t uid = ::geteuid();
        label = halvern_platform_testing::unique_name("org.halvern.test");
        std::string skip;
        auto probe = halvern_platform_testing::ScratchCgroup::create(
            halvern_platform::job_cgroup_path(uid, label + "-probe"), skip);
        if (!probe) {
            HALVERN_SKIP_WITHOUT_SYSTEM(skip);
        }
        cgroup = *halvern_platform::cgroup_directory(*halvern_platform::cgroup2_mount(),
                                                     halvern_platform::job_cgroup_path(uid, label));
        directory = scratch.emplace().path();
        log = directory + "/helper.log";
        job_file = directory + "/helper.plist";
        ::close(::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        domain = "user/" + std::to_string(uid);
    }

    void TearDown() override {
        if (!directory.empty()) {
            launchctl({"bootout", domain + "/" + label});
            halvern_platform_testing::ScratchCgroup::remove_cgroup_directory(cgroup);
            scratch.reset();
        }
    }

    void write_job(const std::string& mode) {
        std::ofstream(job_file) << halvern_launchctl_testing::job_file_text(
            label, {HALVERN_TEST_JOB, mode}, log);
        ASSERT_EQ(::chmod(job_file.c_str(), 0600), 0);
    }

    int bootstrap() { return launchctl({"bootstrap", domain, job_file}); }
    int bootout() { return launchctl({"bootout", domain + "/" + label}); }
    bool cgroup_exists() const { return std::filesystem::exists(cgroup); }

    // The job's own report of its start, once it has written it.
    std::string job_report() {
        std::string text;
        eventually([&] {
            text = read_text(log);
            return text.find("SigIgn:") != std::string::npos;
        });
        return text;
    }
    pid_t job_pid() { return std::stoi(job_report().substr(4)); }

    // A bootout that sees, in a private mount namespace, a directory of our own over the job's
    // cgroup holding `events` as its cgroup.events: a file with that text, or a directory when
    // empty. The real cgroup and its processes stay as they are. Nothing, with `skip` set, when
    // no private mount namespace can be made here.
    std::optional<Outcome> bootout_seeing_events(const std::string& events, std::string& skip) {
        auto error_pipe = halvern_sys::make_pipe();
        auto setup_pipe = halvern_sys::make_pipe();
        if (!error_pipe || !setup_pipe) {
            return Outcome{-1, "no pipe"};
        }
        // Everything the child needs is made before the fork: it only makes system calls.
        const std::string events_path = cgroup + "/cgroup.events";
        const std::string target = domain + "/" + label;
        const char* argv[] = {HALVERN_LAUNCHCTL, "bootout", target.c_str(), nullptr};
        const pid_t child = ::fork();
        if (child < 0) {
            return Outcome{-1, "no fork"};
        }
        if (child == 0) {
            const auto setup_failed = [&](const char* what) {
                (void)!::write(setup_pipe->write.get(), what, std::strlen(what));
                ::_exit(126);
            };
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", cgroup.c_str(), "tmpfs", 0, "mode=0755") != 0) {
                setup_failed("cannot make a private mount namespace with a tmpfs");
            }
            if (events.empty()) {
                if (::mkdir(events_path.c_str(), 0755) != 0) {
                    setup_failed("cannot make the cgroup.events directory");
                }
            } else {
                const int file = ::open(events_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                if (file < 0 || ::write(file, events.data(), events.size()) !=
                                    static_cast<ssize_t>(events.size())) {
                    setup_failed("cannot write the cgroup.events file");
                }
            }
            if (::dup2(error_pipe->write.get(), 2) < 0) {
                setup_failed("cannot redirect standard error");
            }
            ::execve(argv[0], const_cast<char* const*>(argv), environ);
            setup_failed("cannot execute the launcher");
        }
        error_pipe->write.reset();
        setup_pipe->write.reset();
        auto outcome = outcome_of(child, std::move(error_pipe->read));
        if (outcome.status == 126) {
            skip = halvern_sys::read_to_end(setup_pipe->read.get()).value_or("setup failed");
            return std::nullopt;
        }
        return outcome;
    }

    std::optional<halvern_sys::testing::TemporaryDirectory> scratch;
    std::string label, cgroup, directory, log, job_file, domain;
};

TEST_F(LaunchctlFixture, BootstrapServesARequestWithADescriptor) {
    write_job("serve");
    // The launcher's caller ignores SIGPIPE and a real-time signal, blocks two more and has a
    // loose creation mask; the job must start clean anyway.
    struct sigaction ignore {
    }, previous{}, previous_realtime{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    ::sigaction(SIGRTMIN + 1, &ignore, &previous_realtime);
    sigset_t blocked, previous_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigaddset(&blocked, SIGRTMAX);
    ::sigprocmask(SIG_BLOCK, &blocked, &previous_mask);
    const mode_t previous_umask = ::umask(0);
    const int status = bootstrap();
    ::umask(previous_umask);
    ::sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    ::sigaction(SIGRTMIN + 1, &previous_realtime, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_EQ(status, 0);

    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    Dictionary request;
    request.set_data("payload", "hi");
    ASSERT_TRUE(request.set_fd("file", write_end.get()));
    write_end.reset();
    auto connection = Connection::client(label);
    const auto reply = connection.request(std::move(request));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(*reply->dictionary.get_data("payload"), "reply:hi");
    char pong[4] = {};
    ASSERT_EQ(::read(read_end.get(), pong, 4), 4);
    EXPECT_EQ(std::string_view(pong, 4), "pong");

    // The reply names the job: its pid and start time, in the job's cgroup.
    const pid_t pid = job_pid();
    EXPECT_EQ(reply->sender_pid, pid);
    EXPECT_EQ(reply->sender_pid_version,
              static_cast<std::int64_t>(*halvern_platform::read_start_time(pid)));
    EXPECT_EQ(read_text("/proc/" + std::to_string(pid) + "/cgroup")
                  .find("0::" + halvern_platform::job_cgroup_path(::geteuid(), label)),
              read_text("/proc/" + std::to_string(pid) + "/cgroup").find("0::"));
    EXPECT_NE(::getsid(pid), ::getsid(0));

    // Only descriptors 0 to 3, creation mask 022, default signals, an empty mask.
    const auto report = job_report();
    EXPECT_NE(report.find("\nfds 0 1 2 3\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Umask:\t0022\n"), std::string::npos) << report;
    EXPECT_NE(report.find("SigBlk:\t0000000000000000"), std::string::npos) << report;
    EXPECT_NE(report.find("SigIgn:\t0000000000000000"), std::string::npos) << report;

    EXPECT_EQ(bootout(), 0);
    EXPECT_FALSE(cgroup_exists());
    EXPECT_EQ(bootout(), 3);  // now unknown
}

TEST_F(LaunchctlFixture, BootoutKillsTheWholeTree) {
    write_job("tree");
    ASSERT_EQ(bootstrap(), 0);
    std::vector<pid_t> members;
    ASSERT_TRUE(eventually([&] {
        members.clear();
        std::istringstream procs(read_text(cgroup + "/cgroup.procs"));
        for (pid_t pid = 0; procs >> pid;) {
            members.push_back(pid);
        }
        return members.size() >= 3;  // the job, its child, the grandchild in its own session
    }));
    EXPECT_EQ(bootout(), 0);
    EXPECT_FALSE(cgroup_exists());
    for (const pid_t pid : members) {
        const auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        const bool gone = stat.empty() || stat[stat.rfind(')') + 2] == 'Z';
        EXPECT_TRUE(gone) << pid << ": " << stat;
    }
}

// A group made inside the job's cgroup (by someone outside the job) keeps the job's cgroup in
// place once its processes are gone: the bootout says the job is busy, and succeeds once the
// group is gone.
TEST_F(LaunchctlFixture, BootoutOfAJobHoldingAGroupSaysItIsBusy) {
    write_job("serve");
    ASSERT_EQ(bootstrap(), 0);
    const std::string held = cgroup + "/held";
    ASSERT_EQ(::mkdir(held.c_str(), 0755), 0);
    const auto outcome = launchctl_outcome({"bootout", domain + "/" + label});
    EXPECT_EQ(outcome.status, halvern_launchctl::exit_busy);
    EXPECT_EQ(outcome.error,
              "halvern-launchctl: cannot remove the job: Device or resource busy (os error 16)\n");
    EXPECT_TRUE(cgroup_exists());
    ASSERT_EQ(::rmdir(held.c_str()), 0);
    EXPECT_EQ(bootout(), 0);
    EXPECT_FALSE(cgroup_exists());
}

TEST_F(LaunchctlFixture, SecondBootstrapOfALabelFails) {
    write_job("serve");
    ASSERT_EQ(bootstrap(), 0);
    EXPECT_NE(bootstrap(), 0);
    auto connection = Connection::client(label);
    const auto reply = connection.request(Dictionary());
    ASSERT_TRUE(reply) << reply.error().message();  // the loaded job is untouched
}

// The host binds the job's service name before any command line names the label and hands the
// listener over, so a name that someone else bound first cannot refuse the launch; the launcher
// takes only a listener bound to the job's own name.
TEST_F(LaunchctlFixture, BootstrapTakesTheServiceItsHostBound) {
    using halvern_platform::xpc::listen_on_service;
    using halvern_platform::xpc::service_socket_name;
    const std::vector<std::string> reserved = {
        fmt::format("{}=1", halvern_launchctl::reserved_service_variable)};
    write_job("serve");
    auto other = listen_on_service(service_socket_name(::geteuid(), label + "-other"));
    ASSERT_TRUE(other) << other.error().message();
    const UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    for (const int input : {other->get(), null_input.get()}) {
        const auto refused =
            launchctl_outcome({"bootstrap", domain, job_file}, std::nullopt, input, reserved);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.error,
                  "halvern-launchctl: standard input is not a listener on the job's service\n");
        EXPECT_FALSE(cgroup_exists());
        // A job that failed once its cgroup was made leaves no storage: it is made again.
        EXPECT_FALSE(std::filesystem::exists(directory));
        ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
        ::close(::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        write_job("serve");
    }
    auto service = listen_on_service(service_socket_name(::geteuid(), label));
    ASSERT_TRUE(service) << service.error().message();
    const auto outcome =
        launchctl_outcome({"bootstrap", domain, job_file}, std::nullopt, service->get(), reserved);
    ASSERT_EQ(outcome.status, 0) << outcome.error;
    service->reset();
    auto connection = Connection::client(label);
    const auto reply = connection.request(Dictionary());
    EXPECT_TRUE(reply) << reply.error().message();
}

TEST_F(LaunchctlFixture, RefusesUnsafeOrForeignRequests) {
    write_job("serve");
    ASSERT_EQ(::chmod(job_file.c_str(), 0620), 0);
    EXPECT_NE(bootstrap(), 0);
    EXPECT_FALSE(cgroup_exists());
    ASSERT_EQ(::chmod(job_file.c_str(), 0600), 0);
    const std::string other_domain = "user/" + std::to_string(::geteuid() + 1);
    EXPECT_NE(launchctl({"bootstrap", other_domain, job_file}), 0);
    EXPECT_FALSE(cgroup_exists());
    EXPECT_EQ(bootout(), 3);
    EXPECT_NE(launchctl({"bootout", other_domain + "/" + label}), 0);
    EXPECT_EQ(launchctl({"kickstart", domain}), 2);
}

TEST_F(LaunchctlFixture, PeerThatDiesMidRequestIsConnectionAborted) {
    write_job("die");
    ASSERT_EQ(bootstrap(), 0);
    auto connection = Connection::client(label);
    const auto reply = connection.request(Dictionary());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "connection aborted");
}

TEST_F(LaunchctlFixture, SilentPeerTimesOutAtTheDeadline) {
    write_job("silent");
    ASSERT_EQ(bootstrap(), 0);
    auto connection = Connection::client(label);
    const auto reply = connection.request(Dictionary(), Duration::from_millis(200));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), "timed out");
}

}  // namespace

namespace {

// Bootstrap failures that happen once the job file has been read: each says what went wrong.
TEST_F(LaunchctlFixture, BootstrapFailuresSayWhy) {
    const struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string error;
        // Once its cgroup was made, a job that fails to start leaves neither the cgroup nor its
        // storage: its host may be gone, and nobody else would remove them.
        bool made_cgroup;
        // The digest the host gives: by default the job file's own; empty gives none.
        std::optional<std::string> digest = std::nullopt;
    } cases[] = {
        // A command that could write the storage rewrote the job after its host hashed it.
        {"a job file that differs from the one its host wrote", [this] { write_job("serve"); },
         "halvern-launchctl: the job file is not the one its host wrote\n", false,
         halvern_json::sha256_hex("the text the host wrote")},
        {"a host that names no digest", [this] { write_job("serve"); },
         "halvern-launchctl: HALVERN_LAUNCHCTL_JOB_SHA256 is not set\n", false, std::string()},
        {"a job file with a second link",
         [this] {
             write_job("serve");
             ASSERT_EQ(::link(job_file.c_str(), (directory + "/second-link").c_str()), 0);
         },
         "halvern-launchctl: the job file must have a single link\n", false},
        // The log comes from the job file, so a rewritten job could append to any file at all.
        {"a log that is not helper.log beside the job file",
         [this] {
             const auto elsewhere = directory + "/elsewhere.log";
             ::close(::open(elsewhere.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
             std::ofstream(job_file) << halvern_launchctl_testing::job_file_text(
                 label, {HALVERN_TEST_JOB, "serve"}, elsewhere);
             ASSERT_EQ(::chmod(job_file.c_str(), 0600), 0);
         },
         "halvern-launchctl: the job log must be helper.log beside the job file\n", false},
        {"a log file with a second link",
         [this] {
             write_job("serve");
             ASSERT_EQ(::link(log.c_str(), (directory + "/second-link").c_str()), 0);
         },
         "halvern-launchctl: the job log must be a regular file with a single link\n", false},
        // Last: it removes the storage the others use.
        {"a program the kernel cannot execute",
         [this] {
             const auto program = directory + "/not-a-program";
             std::ofstream(program) << "neither an executable nor a script\n";
             ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
             std::ofstream(job_file)
                 << halvern_launchctl_testing::job_file_text(label, {program}, log);
             ASSERT_EQ(::chmod(job_file.c_str(), 0600), 0);
         },
         "halvern-launchctl: cannot start the job (exec): Exec format error (os error 8)\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.prepare());
        const auto outcome = launchctl_outcome({"bootstrap", domain, job_file}, c.digest);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_FALSE(cgroup_exists());
        EXPECT_EQ(bootout(), 3);
        EXPECT_EQ(std::filesystem::exists(job_file), !c.made_cgroup);
        EXPECT_EQ(std::filesystem::exists(log), !c.made_cgroup);
        ::unlink((directory + "/second-link").c_str());
    }
}

// The job's start is confirmed by the start itself, which returns only once the job has
// executed its program; nothing rests on waiting for a child, so a caller that ignores SIGCHLD
// (and has the kernel reap the launcher's children) still gets its job.
TEST_F(LaunchctlFixture, BootstrapNeedsNoWaitForAChild) {
    write_job("serve");
    const auto outcome = launchctl_outcome_ignoring_children({"bootstrap", domain, job_file});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.error, "");
    auto connection = Connection::client(label);
    Dictionary request;
    request.set_data("payload", "hi");
    const auto reply = connection.request(std::move(request));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(*reply->dictionary.get_data("payload"), "reply:hi");
    EXPECT_EQ(bootout(), 0);
}

// A bootout that cannot see the job end keeps the job, so that the next teardown can retry, and
// says why it stopped.
TEST_F(LaunchctlFixture, BootoutThatCannotSeeTheJobEndSaysWhy) {
    using std::chrono::steady_clock;
    const struct Case {
        const char* name;
        std::string events;  // empty: cgroup.events is a directory
        std::string error;
        steady_clock::duration at_least;
        int status;  // busy (16) only for a job that may still end
    } cases[] = {
        {"a job that outlives the stop wait", "populated 1\nfrozen 0\n",
         "halvern-launchctl: the job still has live processes\n", std::chrono::seconds(3), 16},
        {"an unreadable cgroup.events",
         "",
         "halvern-launchctl: cannot read the job's cgroup.events: Is a directory (os error 21)\n",
         {},
         1},
        {"a cgroup.events without its populated line",
         "frozen 0\n",
         "halvern-launchctl: cannot read the job's cgroup.events: Invalid argument (os error "
         "22)\n",
         {},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_job("serve");
        ASSERT_EQ(bootstrap(), 0);
        const pid_t pid = job_pid();
        std::string skip;
        const auto started = steady_clock::now();
        const auto outcome = bootout_seeing_events(c.events, skip);
        if (!outcome) {
            HALVERN_SKIP_WITHOUT_SYSTEM(skip);
        }
        EXPECT_GE(steady_clock::now() - started, c.at_least);
        EXPECT_EQ(outcome->status, c.status);
        EXPECT_EQ(outcome->error, c.error);
        EXPECT_TRUE(cgroup_exists());
        EXPECT_EQ(::kill(pid, 0), 0);  // the job was never reached
        EXPECT_EQ(bootout(), 0);
        EXPECT_FALSE(cgroup_exists());
        // An empty log, so that the next case reads its own job's report.
        std::ofstream(log, std::ios::trunc).flush();
    }
}

}  // namespace
