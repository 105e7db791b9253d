// A started gateway runtime, serving the real gateway under an effective network policy, used
// by real clients through the proxy variables a launched command is given. Names resolve from
// a hosts file of the test's own; this machine's DNS is never asked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "halvern_network_proxy/effective_policy.hpp"
#include "halvern_network_proxy_testing/child_process.hpp"
#include "halvern_network_proxy_testing/loopback.hpp"
#include "halvern_network_proxy_testing/loopback_dns.hpp"
#include "halvern_network_proxy_testing/origin.hpp"
#include "halvern_platform/private_network.hpp"
#include "halvern_platform_testing/system_requirement.hpp"
#include "halvern_platform_testing/without_capability.hpp"
#include "network/gateway_runtime_thread.hpp"

namespace {

using halvern_macos::network::GatewayRuntime;
using halvern_macos::network::MacosNetworkError;
using halvern_network_proxy::config::GatewayConfig;
using halvern_policy::network::DomainMode;
using halvern_policy::network::NetworkMode;
using halvern_policy::network::NetworkPolicy;
using halvern_policy::network::RuleAccess;
using halvern_policy_compose::network::EffectiveNetworkPolicy;
using halvern_test::ChildResult;
using halvern_test::Origin;
using halvern_text::Duration;

const std::string kBody = "hello from the origin\n";

class RuntimeClientTest : public testing::Test {
  protected:
    RuntimeClientTest()
        : origin_(Origin::reply_with("HTTP/1.1 200 OK\r\nContent-Length: " +
                                         std::to_string(kBody.size()) + "\r\n\r\n" + kBody,
                                     received_)) {}

    // Everything but "denied.test"; loopback counts as the local network.
    static NetworkPolicy policy() {
        NetworkPolicy policy;
        policy.mode = NetworkMode::Enabled;
        policy.domain_mode = DomainMode::Enabled;
        policy.local_network_access = true;
        return std::move(policy).with_domain("denied.test", RuleAccess::Deny).value();
    }

    GatewayRuntime start() {
        const NetworkPolicy network = policy();
        auto runtime = GatewayRuntime::start(EffectiveNetworkPolicy(network, network),
                                             GatewayConfig::defaults(), dns_.source());
        if (!runtime) {
            throw std::runtime_error(runtime.error().message());
        }
        return std::move(*runtime);
    }

    std::string url(const std::string& host) const {
        return "http://" + host + ":" + std::to_string(origin_.port()) + "/path";
    }

    // curl with one proxy variable as its whole proxy setting; -q so no curlrc adds options.
    static ChildResult curl(const std::string& proxy_variable, const std::string& target) {
        return halvern_test::run_child(
            "/usr/bin/curl",
            {"/usr/bin/curl", "-q", "--silent", "--show-error", "--max-time", "20", "--write-out",
             "\n%{http_code}", target},
            {"PATH=/usr/bin:/bin", "LC_ALL=C", proxy_variable}, std::chrono::seconds(60));
    }

    halvern_test::LoopbackDns dns_{"127.0.0.1 origin.test denied.test\n"};
    std::shared_ptr<std::string> received_ = std::make_shared<std::string>();
    Origin origin_;
};

TEST_F(RuntimeClientTest, CurlReachesTheOriginThroughEachProxyForm) {
    GatewayRuntime runtime = start();
    const std::string port = std::to_string(runtime.port());
    const struct {
        std::string variable;
        std::string host;
    } cases[] = {
        {"http_proxy=http://127.0.0.1:" + port, "127.0.0.1"},
        {"http_proxy=http://127.0.0.1:" + port, "origin.test"},
        {"ALL_PROXY=socks5h://127.0.0.1:" + port, "origin.test"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.variable + " " + each.host);
        received_->clear();
        const ChildResult result = curl(each.variable, url(each.host));
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, kBody + "\n200");
        EXPECT_TRUE(received_->starts_with("GET /path HTTP/1.1\r\n")) << *received_;
    }
    EXPECT_TRUE(runtime.check_health().has_value());
    EXPECT_TRUE(runtime.shutdown().has_value());
}

TEST_F(RuntimeClientTest, ADeniedDestinationGetsTheGatewaysRefusal) {
    GatewayRuntime runtime = start();
    const std::string port = std::to_string(runtime.port());

    const ChildResult http = curl("http_proxy=http://127.0.0.1:" + port, url("denied.test"));
    EXPECT_EQ(http.exit_code, 0) << http.err;
    EXPECT_EQ(http.out, "destination denied\n\n403");

    const ChildResult socks = curl("ALL_PROXY=socks5h://127.0.0.1:" + port, url("denied.test"));
    EXPECT_EQ(socks.exit_code, 97) << socks.err;  // curl: the SOCKS5 reply was not a success
    EXPECT_TRUE(received_->empty()) << *received_;
}

// A client of the runtime's listener, with a receive limit so that a fault fails the test
// rather than hanging it.
halvern_test::PeerSocket connect_to_runtime(std::uint16_t port) {
    return halvern_test::connect_loopback(port, 20);
}

TEST_F(RuntimeClientTest, ShutdownEndsOpenTunnelsAndASecondShutdownSucceeds) {
    GatewayRuntime runtime = start();
    const std::string target = "127.0.0.1:" + std::to_string(origin_.port());
    std::vector<halvern_test::PeerSocket> tunnels;
    tunnels.reserve(2);
    for (int i = 0; i < 2; ++i) {
        auto& tunnel = tunnels.emplace_back(connect_to_runtime(runtime.port()));
        tunnel.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
        std::string head;
        while (!head.ends_with("\r\n\r\n")) {
            const std::string byte = tunnel.receive(1);
            if (byte.empty()) {
                break;
            }
            head += byte;
        }
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
    }

    EXPECT_TRUE(runtime.shutdown().has_value());
    for (const auto& tunnel : tunnels) {
        char byte = 0;
        EXPECT_EQ(::recv(tunnel.fd(), &byte, 1, 0), 0);  // the end of the stream, not a time-out
    }
    EXPECT_TRUE(runtime.shutdown().has_value());
    EXPECT_TRUE(runtime.check_health().has_value());
}

// The first line of the reply to a CONNECT to `target` sent from the calling thread.
std::string connect_status(std::uint16_t port, const std::string& target) {
    auto tunnel = connect_to_runtime(port);
    tunnel.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    std::string line;
    while (!line.ends_with("\r\n")) {
        const std::string byte = tunnel.receive(1);
        if (byte.empty()) {
            break;
        }
        line += byte;
    }
    return line;
}

TEST_F(RuntimeClientTest, APrivateGatewayServesItsNamespaceAndConnectsOutFromTheHosts) {
    const NetworkPolicy network = policy();
    auto started = GatewayRuntime::start_private(EffectiveNetworkPolicy(network, network),
                                                 GatewayConfig::defaults(), dns_.source());
    if (!started && started.error().kind() == MacosNetworkError::Kind::Listener) {
        HALVERN_SKIP_WITHOUT_SYSTEM("making a network namespace needs CAP_SYS_ADMIN: " +
                                    started.error().message());
    }
    ASSERT_TRUE(started) << started.error().message();
    GatewayRuntime& runtime = *started;
    const std::string target = "127.0.0.1:" + std::to_string(origin_.port());

    // A thread that enters the reservation's namespace reaches the gateway, and the gateway
    // reaches the origin, which listens in the host's namespace.
    auto private_namespace = halvern_platform::socket_network_namespace(runtime.reservation());
    ASSERT_TRUE(private_namespace) << private_namespace.error().message();
    std::string inside;
    std::string origin_from_inside = "not tried";
    std::thread([&] {
        if (::setns(private_namespace->get(), CLONE_NEWNET) != 0) {
            return;
        }
        inside = connect_status(runtime.port(), target);
        // The origin itself is out of reach: the namespace has nothing but its own loopback.
        origin_from_inside =
            halvern_test::connect_result(origin_.port()) == 0 ? "connected" : "refused";
    }).join();
    EXPECT_TRUE(inside.starts_with("HTTP/1.1 200 ")) << inside;
    EXPECT_EQ(origin_from_inside, "refused");

    // The host's namespace holds no gateway at that port.
    const ChildResult from_host =
        curl("http_proxy=http://127.0.0.1:" + std::to_string(runtime.port()), url("127.0.0.1"));
    EXPECT_NE(from_host.out, kBody + "\n200");
    EXPECT_TRUE(runtime.shutdown().has_value());
}

TEST_F(RuntimeClientTest, APrivateGatewayWithoutThePrivilegeFailsAndNeverFallsBack) {
    const halvern_platform_testing::WithoutCapability guard(CAP_SYS_ADMIN);
    const NetworkPolicy network = policy();
    auto refused = GatewayRuntime::start_private(EffectiveNetworkPolicy(network, network),
                                                 GatewayConfig::defaults(), dns_.source());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), MacosNetworkError::Kind::Listener);
    EXPECT_EQ(refused.error().message(),
              "failed to bind the per-instance macOS gateway ingress: Operation not permitted (os "
              "error 1)");
    ASSERT_TRUE(refused.error().io_source());
    EXPECT_EQ(refused.error().io_source()->os_code(), EPERM);
}

TEST(GatewayRuntimeStart, AThreadThatDoesNotReportInTimeFailsTheStart) {
    const halvern_test::LoopbackDns dns;

    // The thread is held before it reports until the test lets it go; it then sees the stop
    // signal that the failed start sent, and ends.
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        bool open = false;
        bool thread_held = false;
    };
    auto gate = std::make_shared<Gate>();
    halvern_macos::network::StartOptions options;
    options.readiness_limit = Duration::from_millis(50);
    options.before_readiness = [gate] {
        std::unique_lock guard(gate->lock);
        gate->thread_held = true;
        gate->changed.notify_all();
        gate->changed.wait(guard, [&] { return gate->open; });
    };
    const NetworkPolicy network = [] {
        NetworkPolicy policy;
        policy.mode = NetworkMode::Enabled;
        return policy;
    }();
    auto started = halvern_macos::network::start_gateway_runtime(
        std::make_shared<const halvern_network_proxy::EffectiveNetworkAuthorizer>(
            EffectiveNetworkPolicy(network, network)),
        GatewayConfig::defaults(), halvern_macos::network::serve_with_gateway, dns.source(),
        std::move(options));

    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().message(), MacosNetworkError::startup_timeout(50).message());
    {
        // A generous bound: the thread gets there unless the test is already failing.
        std::unique_lock guard(gate->lock);
        EXPECT_TRUE(gate->changed.wait_for(guard, std::chrono::seconds(30),
                                           [&] { return gate->thread_held; }));
        gate->open = true;
    }
    gate->changed.notify_all();
}

}  // namespace
