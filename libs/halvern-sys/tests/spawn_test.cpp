#include "halvern_sys/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "halvern_sys/io.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"

namespace {

using halvern_sys::SpawnRequest;

struct Finished {
    int status;
    std::string output;
};

// Runs `script` under /bin/sh with its standard output captured; standard input and error are
// whatever `streams` say (output's slot is replaced by the capture pipe).
Finished run_shell(const std::string& script, SpawnRequest request = {}) {
    auto pipe = halvern_sys::make_pipe();
    EXPECT_TRUE(pipe);
    request.program = "/bin/sh";
    request.arguments = {"sh", "-c", script};
    request.standard_streams[1] = pipe->write.get();
    auto pid = halvern_sys::spawn(request);
    EXPECT_TRUE(pid) << pid.error().message();
    pipe->write.reset();
    auto output = halvern_sys::read_to_end(pipe->read.get());
    auto status = halvern_sys::wait_for_child(*pid);
    return {status.value().value(), output.value()};
}

TEST(Spawn, TheChildHoldsOnlyItsThreeStandardDescriptors) {
    // A descriptor that is not close-on-exec, as a careless library might leave one.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    const auto finished = run_shell("ls /proc/self/fd");
    ::close(leaked);
    // ls itself opens one directory descriptor to list.
    EXPECT_EQ(finished.output, "0\n1\n2\n3\n");
    EXPECT_TRUE(WIFEXITED(finished.status));
}

TEST(Spawn, EnvironmentAndDirectoryAreExactlyTheRequests) {
    halvern_sys::testing::TemporaryDirectory directory;
    SpawnRequest request;
    request.environment = {"ONLY=this"};
    request.working_directory = directory.path();
    const auto finished = run_shell("env; pwd", request);
    // The shell adds PWD (and may add SHLVL and _); nothing of ours is passed through.
    EXPECT_NE(finished.output.find("ONLY=this\n"), std::string::npos);
    EXPECT_EQ(finished.output.find("PATH="), std::string::npos);
    EXPECT_NE(finished.output.find(directory.path() + "\n"), std::string::npos);
}

TEST(Spawn, AMissingStreamIsTheNullDeviceAndAGivenOneArrives) {
    auto errors = halvern_sys::make_pipe();
    ASSERT_TRUE(errors);
    SpawnRequest request;
    request.standard_streams[2] = errors->write.get();
    const auto finished = run_shell("read line; echo \"[$line]\"; echo oops >&2", request);
    errors->write.reset();
    EXPECT_EQ(finished.output, "[]\n");
    EXPECT_EQ(halvern_sys::read_to_end(errors->read.get()).value(), "oops\n");
}

TEST(Spawn, SignalsStartAtTheirDefaultsAndTheGroupIsTheChildsOwn) {
    // The parent ignores and blocks a signal; the child must see neither.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t previous;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
    auto old_handler = ::signal(SIGUSR1, SIG_IGN);

    SpawnRequest request;
    request.own_process_group = true;
    const auto finished = run_shell(
        "grep -E '^Sig(Blk|Ign)' /proc/self/status | grep -c 0000000000000200; "
        "ps -o pgid= -p $$ | tr -d ' '; echo $$",
        request);

    ::signal(SIGUSR1, old_handler);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // No SIGUSR1 bit (0x200) in either mask; the process group id is the shell's own pid.
    const auto first_line = finished.output.substr(0, finished.output.find('\n'));
    EXPECT_EQ(first_line, "0");
    const auto rest = finished.output.substr(first_line.size() + 1);
    const auto group = rest.substr(0, rest.find('\n'));
    EXPECT_EQ(rest, group + "\n" + group + "\n");
}

TEST(Spawn, AMissingProgramIsAnErrorAndNoChild) {
    SpawnRequest request;
    request.program = "/nonexistent/program";
    request.arguments = {"program"};
    const auto pid = halvern_sys::spawn(request);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().os_code(), ENOENT);
}

}  // namespace
