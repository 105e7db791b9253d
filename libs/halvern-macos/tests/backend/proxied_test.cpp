// A proxied launch end to end below the helper: the backend prepares it (gateway in a network
// namespace of the launch's own, proxy variables, Seatbelt command line), and the test starts the
// prepared command inside that namespace through the Seatbelt double, as the helper starts it.
// The command reaches an allowed origin through its proxy variables and nothing else.
#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "backend/fixture.hpp"
#include "halvern_platform_testing/system_requirement.hpp"

namespace {

using namespace backend_test;

class ProxiedLaunch : public BackendFixture {
  protected:
    void SetUp() override {
        std::string reason;
        if (!private_network_available(reason)) {
            HALVERN_SKIP_WITHOUT_SYSTEM(reason);
        }
    }

    // curl with the given arguments, launched as a proxied command.
    CommandRun curl(std::vector<std::string> arguments) {
        const auto seatbelt = backend_with_seatbelt_double();
        const auto launch = scenario(proxied_network());
        std::vector<std::string> words = {"-q", "--silent",    "--show-error",  "--max-time",
                                          "20", "--write-out", "\n%{http_code}"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        set_command(*launch, "curl", std::move(words));
        auto prepared =
            seatbelt.prepare(BackendRequest(*launch->command, *launch->sandbox), launch->runtime);
        if (!prepared) {
            return CommandRun{std::nullopt, {}, prepared.error().message()};
        }
        const HostEnvironment host = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}};
        auto plan = seatbelt.prepare_launch(std::move(*prepared), &host);
        if (!plan || !plan->gateway) {
            return CommandRun{std::nullopt, {}, plan ? "no gateway" : plan.error().message()};
        }
        auto private_namespace =
            halvern_platform::socket_network_namespace(plan->gateway->reservation());
        if (!private_namespace) {
            return CommandRun{std::nullopt, {}, private_namespace.error().message()};
        }
        // A thread of its own enters the namespace; the command it starts is born there.
        CommandRun result{std::nullopt, {}, "setns failed"};
        std::thread([&] {
            if (::setns(private_namespace->get(), CLONE_NEWNET) == 0) {
                result = run_command(plan->command);
            }
        }).join();
        return result;
    }

    LoopbackOrigin origin;
};

TEST_F(ProxiedLaunch, TheCommandReachesAnAllowedOriginThroughItsProxy) {
    const CommandRun result = curl({origin.url()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, LoopbackOrigin::kBody + "\n200");
    EXPECT_TRUE(origin.received->starts_with("GET /path HTTP/1.1\r\n")) << *origin.received;
}

TEST_F(ProxiedLaunch, ADirectConnectionToTheOriginFails) {
    const CommandRun result = curl({"--noproxy", "*", origin.url()});
    ASSERT_TRUE(result.status);
    ASSERT_TRUE(WIFEXITED(*result.status));
    EXPECT_EQ(WEXITSTATUS(*result.status), 7) << result.err;  // curl: could not connect
    EXPECT_TRUE(origin.received->empty()) << *origin.received;
}

TEST_F(ProxiedLaunch, ADeniedNameGetsTheGatewaysRefusal) {
    const CommandRun result = curl({"http://denied.test/"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "destination denied\n\n403");
    EXPECT_TRUE(origin.received->empty()) << *origin.received;
}

}  // namespace
