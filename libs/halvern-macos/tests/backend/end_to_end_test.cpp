// Launches through the backend's launch: the helper starts the Seatbelt executable's command line
// in the launch's job, with its streams, and in the gateway's namespace for a proxied network. Each
// case runs through the double, which runs the program unconfined, and through the sandbox
// stand-in, which confines it under the profile.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "backend/fixture.hpp"
#include "halvern_platform_testing/processes.hpp"
#include "halvern_platform_testing/system_requirement.hpp"

namespace {

using namespace backend_test;

class BackendEndToEnd : public BackendFixture {
  protected:
    // The launches need a cgroup for their job, so this is settled before a test body runs.
    void SetUp() override {
        if (const auto reason = halvern_platform_testing::job_cgroups_unavailable()) {
            HALVERN_SKIP_WITHOUT_SYSTEM(*reason);
        }
    }

    // What is left of a finished command. The status is the raw wait status, to be read with
    // WIFEXITED and WEXITSTATUS, and it stays empty when the launch or the wait failed.
    struct Ended {
        std::string out;
        std::optional<int> raw_status;
    };

    // Launches `program args` under `network` through the backend's launch, reads its standard
    // output to the end and waits for it; the child's end tears the launch down.
    Ended launch(const std::string& seatbelt, NetworkPolicy network, std::string program,
                 std::vector<std::string> args) {
        const MacosBackend launcher = launching_backend(seatbelt);
        // Launches through the interface, the way a caller does that does not know which backend
        // it holds.
        const halvern_backend_api::execution::DynSandbox& sandbox = launcher;
        const auto launch = scenario(std::move(network));
        set_command(*launch, std::move(program), std::move(args));
        const HostEnvironment host = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
        auto child = sandbox.launch(BackendRequest(*launch->command, *launch->sandbox),
                                    launch->runtime, &host);
        // The text after << is evaluated only when the check fails. That matters here, as a
        // successful result has no error to read.
        EXPECT_TRUE(child) << child.error().message();
        // EXPECT_TRUE only records the failure, so the function has to leave by itself before it
        // uses the child.
        if (!child) {
            return {};
        }
        Ended ended;
        auto out = (*child)->take_stdout();
        EXPECT_TRUE(out);
        if (out) {
            // Read to the end before the wait. A command that fills the pipe blocks until someone
            // reads, so waiting first could leave both sides waiting for each other.
            ended.out = halvern_sys::read_to_end(out->get()).value_or("");
        }
        auto status = (*child)->wait();
        EXPECT_TRUE(status) << status.error().message();
        if (status) {
            ended.raw_status = *status;
        }
        return ended;
    }

    LoopbackOrigin origin;
};

// The Seatbelt executables a launch is tried with; the stand-in needs root for its namespaces.
std::vector<std::string> seatbelt_executables() {
    std::vector<std::string> programs = {HALVERN_SEATBELT_DOUBLE};
    if (::geteuid() == 0) {
        programs.push_back(HALVERN_NATIVE_DIR "/halvern-sandbox-exec");
    }
    return programs;
}

TEST_F(BackendEndToEnd, TheCommandsOutputComesThroughItsPipe) {
    // Both programs must give the same result, and the trace names the one that failed.
    for (const std::string& seatbelt : seatbelt_executables()) {
        SCOPED_TRACE(seatbelt);
        const Ended ended = launch(seatbelt, disabled_network(), "echo", {"hi", "there"});
        EXPECT_EQ(ended.out, "hi there\n");
        ASSERT_TRUE(ended.raw_status);
        EXPECT_TRUE(WIFEXITED(*ended.raw_status));
        EXPECT_EQ(WEXITSTATUS(*ended.raw_status), 0);
    }
}

TEST_F(BackendEndToEnd, TheCommandsExitCodeIsReported) {
    for (const std::string& seatbelt : seatbelt_executables()) {
        SCOPED_TRACE(seatbelt);
        const Ended ended = launch(seatbelt, disabled_network(), "sh", {"-c", "exit 3"});
        ASSERT_TRUE(ended.raw_status);
        // An exit code of 3 arrives as the raw status 768, which is 3 times 256, so it has to be
        // unpacked before it is compared.
        EXPECT_TRUE(WIFEXITED(*ended.raw_status));
        EXPECT_EQ(WEXITSTATUS(*ended.raw_status), 3);
    }
}

// The four threads share the backend, the prepared request and the host environment, and each
// starts its own child from them.
TEST_F(BackendEndToEnd, ManyThreadsLaunchOnOneBackendAtOnce) {
    const MacosBackend launcher = launching_backend(HALVERN_SEATBELT_DOUBLE);
    const halvern_backend_api::execution::DynSandbox& sandbox = launcher;
    const auto launch = scenario(disabled_network());
    set_command(*launch, "sh", {"-c", "echo $$"});
    const HostEnvironment host = {{"PATH", "/usr/bin:/bin"}};
    // One slot for each thread, all made before the first thread starts, so the threads write side
    // by side without a lock.
    std::vector<std::string> outputs(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        threads.emplace_back([&, i] {
            auto child = sandbox.launch(BackendRequest(*launch->command, *launch->sandbox),
                                        launch->runtime, &host);
            if (!child) {
                // Failures are put into the output instead of being checked here. They do not
                // match the expected form, so the loop at the end reports them with their text.
                outputs[i] = child.error().message();
                return;
            }
            // Identity and capabilities are read while the launches run.
            if (!(sandbox.identity() == launcher.identity()) ||
                !(sandbox.capabilities() == launcher.capabilities())) {
                outputs[i] = "backend changed";
                return;
            }
            auto out = (*child)->take_stdout();
            outputs[i] = out ? halvern_sys::read_to_end(out->get()).value_or("") : "no stdout";
            const auto status = (*child)->wait();
            if (!status || *status != 0) {
                outputs[i] += " ended badly";
            }
            // The pid is still available after the wait. The shell printed its own through $$, so
            // the two can be compared.
            outputs[i] += " pid " + std::to_string((*child)->id());
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const std::string& output : outputs) {
        // "PID\n pid PID": the shell's own pid is the one the child reports.
        const std::size_t line = output.find('\n');
        // For "4242\n pid 4242" the line break is at 4, and the text from 5 on is " pid 4242". An
        // output without a line break is an error text and stops the test here. An added " ended
        // badly" comes before " pid" and breaks the comparison.
        ASSERT_NE(line, std::string::npos) << output;
        EXPECT_EQ(output.substr(line + 1), " pid " + output.substr(0, line)) << output;
    }
}

TEST_F(BackendEndToEnd, FailuresCarryTheStepThatFailed) {
    const MacosBackend launcher = launching_backend(HALVERN_SEATBELT_DOUBLE);
    auto launch = scenario(disabled_network());
    const HostEnvironment host;
    // The current directory is the one thing taken away, so the preparation has a single reason to
    // fail. It is put back further down, which lets the second launch get past this step.
    launch->runtime.current_directory.reset();
    auto unprepared =
        launcher.launch(BackendRequest(*launch->command, *launch->sandbox), launch->runtime, &host);
    ASSERT_FALSE(unprepared);
    EXPECT_EQ(unprepared.error().kind(),
              halvern_backend_api::execution::SandboxExecutionError::Kind::Preparation);
    EXPECT_EQ(unprepared.error().message(),
              "sandbox preparation failed: runtime current directory is required for backend "
              "preflight");

    // A helper that is not there fails in the launch session, after preparation.
    auto config = MacosBackendConfig::with_helper_executable(MacosBackendConfig(launcher.config()),
                                                             dir.join("no-helper"))
                      .value();
    // The backend is created although its helper does not exist; the missing file shows only when
    // something is launched.
    const MacosBackend helperless = MacosBackend::create(std::move(config)).value();
    launch->runtime.current_directory = w();
    auto unlaunched = helperless.launch(BackendRequest(*launch->command, *launch->sandbox),
                                        launch->runtime, &host);
    ASSERT_FALSE(unlaunched);
    EXPECT_EQ(unlaunched.error().kind(),
              halvern_backend_api::execution::SandboxExecutionError::Kind::Launch);
    const auto* inner = unlaunched.error().inner_as<MacosBackendError>();
    // The pointer is null when the inner error has another type, so it is checked before it is
    // used.
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->kind(), MacosBackendError::Kind::Helper);
    EXPECT_EQ(unlaunched.error().message(), "sandbox launch failed: " + inner->message());
}

// Three requests for each Seatbelt executable: one the gateway lets through, one that tries to go
// round it, and one it refuses. What the origin received shows whether a request got there, apart
// from what curl printed.
TEST_F(BackendEndToEnd, AProxiedCommandReachesOnlyWhatItsGatewayAllows) {
    std::string reason;
    if (!private_network_available(reason)) {
        HALVERN_SKIP_WITHOUT_SYSTEM(reason);
    }
    for (const std::string& seatbelt : seatbelt_executables()) {
        SCOPED_TRACE(seatbelt);
        // Cleared before each launch that could reach the origin, so a request from the earlier
        // round is not taken for a new one.
        origin.received->clear();
        const Ended allowed =
            launch(seatbelt, proxied_network(), "curl", curl_arguments({origin.url()}));
        // The last line is the HTTP status, after the body.
        EXPECT_EQ(allowed.out, LoopbackOrigin::kBody + "\n200");
        EXPECT_EQ(allowed.raw_status, 0);
        EXPECT_TRUE(origin.received->starts_with("GET /path HTTP/1.1\r\n")) << *origin.received;

        origin.received->clear();
        // --noproxy "*" makes curl ignore its proxy for every host and connect to the origin
        // directly, which the launch's own network does not allow.
        const Ended direct = launch(seatbelt, proxied_network(), "curl",
                                    curl_arguments({"--noproxy", "*", origin.url()}));
        ASSERT_TRUE(direct.raw_status);
        EXPECT_EQ(WEXITSTATUS(*direct.raw_status), 7);  // curl: could not connect
        EXPECT_TRUE(origin.received->empty()) << *origin.received;

        const Ended denied =
            launch(seatbelt, proxied_network(), "curl", curl_arguments({"http://denied.test/"}));
        // The gateway answers this itself: its body ends in one newline, a second one follows, and
        // then comes 403. curl counts an HTTP error as a finished transfer and exits with 0, so
        // the refusal shows only in the output.
        EXPECT_EQ(denied.out, "destination denied\n\n403");
        EXPECT_EQ(denied.raw_status, 0);
        EXPECT_TRUE(origin.received->empty()) << *origin.received;
    }
}

}  // namespace
