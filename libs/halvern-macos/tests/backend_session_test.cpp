// Prepared launches handed to the helper launch session: the helper starts the Seatbelt
// executable's command line in the launch's job, with its streams, and in the gateway's
// namespace for a proxied network. Each case runs through the double, which runs the program
// unconfined, and through the sandbox stand-in, which confines it under the profile.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "backend_fixture.hpp"
#include "halvern_macos/process/launchd/exchange.hpp"
#include "halvern_platform_testing/processes.hpp"

namespace {

using namespace backend_test;
using halvern_macos::backend::launch_session;
using halvern_macos::process::launchd::Session;
namespace protocol = halvern_macos::process::protocol;

class BackendSession : public BackendFixture {
  protected:
    void SetUp() override {
        if (const auto reason = halvern_platform_testing::job_cgroups_unavailable()) {
            GTEST_SKIP() << *reason;
        }
    }

    struct Ended {
        std::string out;
        std::optional<int> raw_status;
    };

    // Launches `program args` under `network`, reads its standard output to the end and waits
    // for the helper to report its exit; then tears the launch down.
    Ended launch(const std::string& seatbelt, NetworkPolicy network, std::string program,
                 std::vector<std::string> args) {
        const MacosBackend launcher = launching_backend(seatbelt);
        const auto launch = scenario(std::move(network));
        set_command(*launch, std::move(program), std::move(args));
        auto prepared =
            launcher.prepare(BackendRequest(*launch->command, *launch->sandbox), launch->runtime);
        EXPECT_TRUE(prepared) << prepared.error().message();
        if (!prepared) {
            return {};
        }
        const HostEnvironment host = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
        auto plan = launcher.prepare_launch(std::move(*prepared), &host);
        EXPECT_TRUE(plan) << plan.error().message();
        if (!plan) {
            return {};
        }
        auto session = launch_session(std::move(*plan));
        EXPECT_TRUE(session) << session.error().message();
        if (!session) {
            return {};
        }
        Ended ended;
        ended.out = halvern_sys::read_to_end(session->streams.stdout.get()).value_or("");
        ended.raw_status = wait_for_exit(*session);
        const auto finished = session->resources->finish();
        EXPECT_TRUE(finished) << finished.error().message();
        return ended;
    }

    // The raw status the helper reports once the command has ended; a generous bound.
    static std::optional<int> wait_for_exit(Session& session) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            auto reply = halvern_macos::process::launchd::exchange(*session.resources->connection,
                                                                   protocol::Poll{});
            if (!reply) {
                return std::nullopt;
            }
            const auto response = halvern_macos::process::launchd::decode_response(*reply);
            if (!response) {
                return std::nullopt;
            }
            if (const auto* exited = std::get_if<protocol::Exited>(&*response)) {
                return exited->raw_status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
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

TEST_F(BackendSession, TheCommandsOutputComesThroughItsPipe) {
    for (const std::string& seatbelt : seatbelt_executables()) {
        SCOPED_TRACE(seatbelt);
        const Ended ended = launch(seatbelt, disabled_network(), "echo", {"hi", "there"});
        EXPECT_EQ(ended.out, "hi there\n");
        ASSERT_TRUE(ended.raw_status);
        EXPECT_TRUE(WIFEXITED(*ended.raw_status));
        EXPECT_EQ(WEXITSTATUS(*ended.raw_status), 0);
    }
}

TEST_F(BackendSession, TheCommandsExitCodeIsReported) {
    for (const std::string& seatbelt : seatbelt_executables()) {
        SCOPED_TRACE(seatbelt);
        const Ended ended = launch(seatbelt, disabled_network(), "sh", {"-c", "exit 3"});
        ASSERT_TRUE(ended.raw_status);
        EXPECT_TRUE(WIFEXITED(*ended.raw_status));
        EXPECT_EQ(WEXITSTATUS(*ended.raw_status), 3);
    }
}

TEST_F(BackendSession, AProxiedCommandReachesOnlyWhatItsGatewayAllows) {
    std::string reason;
    if (!private_network_available(reason)) {
        GTEST_SKIP() << reason;
    }
    for (const std::string& seatbelt : seatbelt_executables()) {
        SCOPED_TRACE(seatbelt);
        origin.received->clear();
        const Ended allowed =
            launch(seatbelt, proxied_network(), "curl", curl_arguments({origin.url()}));
        EXPECT_EQ(allowed.out, LoopbackOrigin::kBody + "\n200");
        EXPECT_EQ(allowed.raw_status, 0);
        EXPECT_TRUE(origin.received->starts_with("GET /path HTTP/1.1\r\n")) << *origin.received;

        origin.received->clear();
        const Ended direct = launch(seatbelt, proxied_network(), "curl",
                                    curl_arguments({"--noproxy", "*", origin.url()}));
        ASSERT_TRUE(direct.raw_status);
        EXPECT_EQ(WEXITSTATUS(*direct.raw_status), 7);  // curl: could not connect
        EXPECT_TRUE(origin.received->empty()) << *origin.received;

        const Ended denied =
            launch(seatbelt, proxied_network(), "curl", curl_arguments({"http://denied.test/"}));
        EXPECT_EQ(denied.out, "destination denied\n\n403");
        EXPECT_EQ(denied.raw_status, 0);
        EXPECT_TRUE(origin.received->empty()) << *origin.received;
    }
}

}  // namespace
