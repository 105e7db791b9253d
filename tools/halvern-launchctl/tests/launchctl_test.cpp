#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "halvern_platform/cgroup.hpp"
#include "halvern_platform/linux_process.hpp"
#include "halvern_platform/xpc_connection.hpp"
#include "halvern_platform_testing/scratch_cgroup.hpp"
#include "halvern_platform_testing/system_requirement.hpp"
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

// Runs the launcher with `arguments`; its exit status, or -1 when a signal ended it.
int launchctl(const std::vector<std::string>& arguments) {
    std::vector<std::string> words{HALVERN_LAUNCHCTL};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
        char scratch[] = "/tmp/halvern-launchctl-test-XXXXXX";
        ASSERT_NE(::mkdtemp(scratch), nullptr);
        directory = scratch;
        log = directory + "/helper.log";
        job_file = directory + "/helper.plist";
        ::close(::open(log.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        domain = "user/" + std::to_string(uid);
    }

    void TearDown() override {
        if (!directory.empty()) {
            launchctl({"bootout", domain + "/" + label});
            halvern_platform_testing::ScratchCgroup::remove_cgroup_directory(cgroup);
            std::filesystem::remove_all(directory);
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

    std::string label, cgroup, directory, log, job_file, domain;
};

TEST_F(LaunchctlFixture, BootstrapServesARequestWithADescriptor) {
    write_job("serve");
    // The launcher's caller ignores SIGPIPE and blocks a signal; the job must start clean anyway.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    sigset_t blocked, previous_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ::sigprocmask(SIG_BLOCK, &blocked, &previous_mask);
    const int status = bootstrap();
    ::sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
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

    // Only descriptors 0 to 3, default signals, an empty mask.
    const auto report = job_report();
    EXPECT_NE(report.find("\nfds 0 1 2 3\n"), std::string::npos) << report;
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

TEST_F(LaunchctlFixture, SecondBootstrapOfALabelFails) {
    write_job("serve");
    ASSERT_EQ(bootstrap(), 0);
    EXPECT_NE(bootstrap(), 0);
    auto connection = Connection::client(label);
    const auto reply = connection.request(Dictionary());
    ASSERT_TRUE(reply) << reply.error().message();  // the loaded job is untouched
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
