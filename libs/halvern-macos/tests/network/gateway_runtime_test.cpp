// Tests of the gateway runtime: serving, limits and shutdown.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "halvern_network_proxy_testing/loopback.hpp"
#include "halvern_network_proxy_testing/loopback_dns.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys/thread_name.hpp"
#include "network/gateway_runtime_thread.hpp"
#include "thread_names.hpp"

namespace {

namespace asio = boost::asio;
using halvern_macos::network::GatewayRuntime;
using halvern_macos::network::MacosNetworkError;
using halvern_macos::network::start_gateway_runtime;
using halvern_macos::network::duplex::DuplexPipeEnd;
using halvern_network_proxy::AuthorizedTarget;
using halvern_network_proxy::ConnectionDecision;
using halvern_network_proxy::EffectiveNetworkMode;
using halvern_network_proxy::GatewayError;
using halvern_network_proxy::NameDecision;
using halvern_network_proxy::NetworkAuthorizer;
using halvern_network_proxy::NetworkGateway;
using halvern_network_proxy::SocketAddress;
using halvern_network_proxy::config::GatewayConfig;
using halvern_text::Duration;

class AllowEverything final : public NetworkAuthorizer {
  public:
    explicit AllowEverything(EffectiveNetworkMode mode = EffectiveNetworkMode::Enabled)
        : mode_(mode) {}
    EffectiveNetworkMode mode() const override { return mode_; }
    std::expected<NameDecision, GatewayError> decision_for_domain(std::string_view) const override {
        return NameDecision::Allow;
    }
    std::expected<AuthorizedTarget, GatewayError> resolved_target(
        std::string_view host, const std::vector<SocketAddress>& addresses) const override {
        return AuthorizedTarget{std::string(host), addresses, {}};
    }
    std::expected<ConnectionDecision, GatewayError> authorize_connection(
        const AuthorizedTarget&, const SocketAddress& address) const override {
        return ConnectionDecision{ConnectionDecision::Kind::Allowed, address};
    }

  private:
    EffectiveNetworkMode mode_;
};

// Answers whether the preamble came first, then echoes the client until it half-closes.
asio::awaitable<void> echo_session(NetworkGateway, DuplexPipeEnd stream) {
    std::array<char, 37> preamble{};
    if (co_await halvern_macos::network::duplex::read_exact(stream, asio::buffer(preamble))) {
        co_return;
    }
    const bool first = std::string(preamble.data(), 5) == std::string("HVNP\x01", 5);
    co_await halvern_macos::network::duplex::write_all(
        stream, asio::buffer(std::string(first ? "preamble first;" : "no preamble;")));
    char chunk[512];
    for (;;) {
        auto [error, count] = co_await stream.read_some(asio::buffer(chunk));
        if (error || count == 0) {
            co_return;
        }
        co_await halvern_macos::network::duplex::write_all(stream, asio::buffer(chunk, count));
    }
}

// Reads the preamble and says the client is being served.
asio::awaitable<void> say_held(DuplexPipeEnd& stream) {
    std::array<char, 37> preamble{};
    co_await halvern_macos::network::duplex::read_exact(stream, asio::buffer(preamble));
    co_await halvern_macos::network::duplex::write_all(stream, asio::buffer(std::string("held")));
}

// Reads and drops what the client sends until it ends its side (true) or the stream fails.
asio::awaitable<bool> until_the_client_ends(DuplexPipeEnd& stream) {
    char byte = 0;
    for (;;) {
        auto [error, count] = co_await stream.read_some(asio::buffer(&byte, 1));
        if (error || count == 0) {
            co_return !error;
        }
    }
}

// Says it is being served, then keeps the connection open until the client leaves or the
// task is aborted.
asio::awaitable<void> holding_session(NetworkGateway, DuplexPipeEnd stream) {
    co_await say_held(stream);
    co_await until_the_client_ends(stream);
}

// Writes the same chunk into `stream` until a write fails.
asio::awaitable<void> write_for_ever(DuplexPipeEnd& stream) {
    const std::string chunk(16384, 'f');
    for (;;) {
        const auto error =
            co_await halvern_macos::network::duplex::write_all(stream, asio::buffer(chunk));
        if (error) {
            co_return;
        }
    }
}

// Says it is being served; once the client has ended its side, floods it with an answer that
// never ends of its own accord.
asio::awaitable<void> flooding_session(NetworkGateway, DuplexPipeEnd stream) {
    co_await say_held(stream);
    // Not in the condition: g++ 12 miscompiles a co_await there.
    const bool ended = co_await until_the_client_ends(stream);
    if (ended) {
        co_await write_for_ever(stream);
    }
}

asio::awaitable<void> output_without_end(DuplexPipeEnd stream) {
    co_await write_for_ever(stream);
}

// Ends at once, leaving behind output that never ends: what the session produced is still on
// its way when the final drain begins, and more keeps coming.
asio::awaitable<void> ending_session(NetworkGateway, DuplexPipeEnd stream) {
    std::array<char, 37> preamble{};
    co_await halvern_macos::network::duplex::read_exact(stream, asio::buffer(preamble));
    const auto executor = stream.get_executor();
    asio::co_spawn(executor, output_without_end(std::move(stream)), asio::detached);
}

// What `half_closing_session` received after it ended its own side; set once it has ended.
std::atomic<std::size_t> received_after_half_close{0};
std::atomic<bool> half_closed_session_ended{false};

// A tunnel whose far end sends a banner and ends its sending side, then takes in what the
// client still sends until the client's end.
asio::awaitable<void> half_closing_session(NetworkGateway, DuplexPipeEnd stream) {
    co_await say_held(stream);
    stream.shutdown_send();
    std::vector<char> chunk(65536);
    std::size_t received = 0;
    for (;;) {
        auto [error, count] = co_await stream.read_some(asio::buffer(chunk));
        if (error || count == 0) {
            break;
        }
        received += count;
    }
    received_after_half_close = received;
    half_closed_session_ended = true;
}

constexpr std::string_view kEarlyAnswer =
    "HTTP/1.1 413 Payload Too Large\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

// Answers as soon as the first bytes of a request arrive, and ends the connection: the rest of
// the client's request is never read.
asio::awaitable<void> early_answer_session(NetworkGateway, DuplexPipeEnd stream) {
    std::array<char, 37 + 16> preamble_and_head{};
    co_await halvern_macos::network::duplex::read_exact(stream, asio::buffer(preamble_and_head));
    co_await halvern_macos::network::duplex::write_all(stream, asio::buffer(kEarlyAnswer));
}

asio::awaitable<void> throwing_session(NetworkGateway, DuplexPipeEnd) {
    throw std::runtime_error("a fault inside one connection");
    co_return;
}

class GatewayRuntimeTest : public ::testing::Test {
  protected:
    GatewayRuntime start(halvern_macos::network::GatewaySession session,
                         const GatewayConfig& config = GatewayConfig::defaults()) {
        auto runtime = start_gateway_runtime(std::make_shared<AllowEverything>(), config, session,
                                             dns.source());
        if (!runtime) {
            throw std::runtime_error(runtime.error().message());
        }
        return std::move(*runtime);
    }

    // Loopback literals only: the resolver is never asked, and never this machine's DNS.
    halvern_test::LoopbackDns dns;
};

halvern_test::PeerSocket connect_to(std::uint16_t port) {
    return halvern_test::connect_loopback(port, 10);
}

std::string read_some(int fd, std::size_t at_least) {
    std::string all;
    char chunk[4096];
    while (all.size() < at_least) {
        const ssize_t count = ::recv(fd, chunk, sizeof(chunk), 0);
        if (count <= 0) {
            break;
        }
        all.append(chunk, static_cast<std::size_t>(count));
    }
    return all;
}

// Everything up to the end of the stream; a reset counts as the end.
std::string read_to_end(int fd) {
    return read_some(fd, SIZE_MAX);
}

void send_text(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
}

TEST_F(GatewayRuntimeTest, ListensOnLoopbackAndRelaysTheAnswerAfterAHalfClose) {
    GatewayRuntime runtime = start(echo_session);
    EXPECT_NE(runtime.port(), 0);
    EXPECT_TRUE(::fcntl(runtime.reservation(), F_GETFD) & FD_CLOEXEC);
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    ASSERT_EQ(::getsockname(runtime.reservation(), reinterpret_cast<sockaddr*>(&bound), &length),
              0);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(bound.sin_port), runtime.port());

    auto client = connect_to(runtime.port());
    send_text(client.fd(), "hello");
    client.shutdown_send();
    EXPECT_EQ(read_to_end(client.fd()), "preamble first;hello");
    client.close();

    EXPECT_TRUE(runtime.check_health());
    EXPECT_TRUE(runtime.shutdown());
    EXPECT_TRUE(runtime.shutdown());
    EXPECT_TRUE(runtime.check_health());
}

TEST_F(GatewayRuntimeTest, AClientBeyondThePermitsIsClosedUnwritten) {
    GatewayConfig config;
    config.max_concurrent_connections = 1;
    GatewayRuntime runtime = start(holding_session, config);
    auto first = connect_to(runtime.port());
    EXPECT_EQ(read_some(first.fd(), 4), "held");
    auto second = connect_to(runtime.port());
    EXPECT_EQ(read_to_end(second.fd()), "");
    second.close();
    first.close();
}

// Closes the connection with a reset rather than an orderly end, as a crashed client does.
void reset(halvern_test::PeerSocket& client) {
    const linger abortive{1, 0};
    ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive), 0);
    client.close();
}

// Connects until a client is served, for at most `limit`; the runtime needs a moment to see
// the resets before their permits are free again.
std::optional<halvern_test::PeerSocket> served_client(std::uint16_t port,
                                                      std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto client = connect_to(port);
        if (client.receive(4) == "held") {
            return client;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

bool served_within(std::uint16_t port, std::chrono::seconds limit) {
    return served_client(port, limit).has_value();
}

TEST_F(GatewayRuntimeTest, ResetClientsFreeTheirPermitsAtOnce) {
    // The sessions would hold their connections for the whole idle time-out (which is far
    // beyond the test's limit) if the runtime waited for them after the client failed.
    GatewayConfig config;
    config.max_concurrent_connections = 4;
    config.relay_idle_timeout = Duration::from_secs(3600);
    GatewayRuntime runtime = start(holding_session, config);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<halvern_test::PeerSocket> clients;
        for (std::size_t i = 0; i < config.max_concurrent_connections; ++i) {
            clients.push_back(connect_to(runtime.port()));
            EXPECT_EQ(read_some(clients.back().fd(), 4), "held");
        }
        auto beyond = connect_to(runtime.port());
        EXPECT_EQ(read_to_end(beyond.fd()), "");
        for (auto& client : clients) {
            reset(client);
        }
        EXPECT_TRUE(served_within(runtime.port(), std::chrono::seconds(20)));
    }
    EXPECT_TRUE(runtime.shutdown());
}

TEST_F(GatewayRuntimeTest, AClientThatCannotBeWrittenToEndsItsConnectionAtOnce) {
    // The session never ends and the idle time-out is far beyond the test's limit: only the
    // failed copy to the client can free the one permit for the next client.
    GatewayConfig config;
    config.max_concurrent_connections = 1;
    config.relay_idle_timeout = Duration::from_secs(3600);
    GatewayRuntime runtime = start(flooding_session, config);
    // Either way the client's side has ended cleanly before the answer starts, so nothing is
    // read from the client any more and only the write to it can fail.
    const struct {
        const char* label;
        bool closes_during_the_answer;
    } cases[] = {
        {"a client that half-closed and went away during the answer", true},
        {"a client that went away before the answer", false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        auto client = served_client(runtime.port(), std::chrono::seconds(20));
        ASSERT_TRUE(client);
        if (entry.closes_during_the_answer) {
            client->shutdown_send();
            // Output is still arriving unread: the close resets the connection.
            ASSERT_EQ(client->receive(1), "f");
        }
        client->close();
        EXPECT_TRUE(served_within(runtime.port(), std::chrono::seconds(20)));
    }
    EXPECT_TRUE(runtime.shutdown());
}

TEST_F(GatewayRuntimeTest, TheFinalDrainEndsAtTheIdleTimeOutHoweverBusyTheStream) {
    using std::chrono::steady_clock;
    GatewayConfig config;
    config.relay_idle_timeout = Duration::from_millis(300);
    GatewayRuntime runtime = start(ending_session, config);
    const auto connected = steady_clock::now();
    auto client = connect_to(runtime.port());
    // The client takes everything as fast as it comes, so the stream never idles; the bound is
    // far beyond the drain's limit and only stops a drain that would never end.
    std::size_t received = 0;
    bool ended = false;
    char chunk[65536];
    while (!ended && steady_clock::now() - connected < std::chrono::seconds(60)) {
        const ssize_t count = ::recv(client.fd(), chunk, sizeof chunk, 0);
        if (count > 0) {
            received += static_cast<std::size_t>(count);
        } else {
            ended = count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }
    EXPECT_TRUE(ended);
    EXPECT_GE(steady_clock::now() - connected, std::chrono::milliseconds(300));
    EXPECT_GT(received, 0U);
    EXPECT_TRUE(runtime.shutdown());
}

// Sends `size` bytes; how many the kernel took before the connection failed.
std::size_t send_bytes(int fd, std::size_t size) {
    const std::string chunk(65536, 'x');
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t count =
            ::send(fd, chunk.data(), std::min(chunk.size(), size - sent), MSG_NOSIGNAL);
        if (count <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(count);
    }
    return sent;
}

TEST_F(GatewayRuntimeTest, EachDirectionOfATunnelEndsOnItsOwn) {
    received_after_half_close = 0;
    half_closed_session_ended = false;
    GatewayConfig config;
    config.max_concurrent_connections = 1;
    config.relay_idle_timeout = Duration::from_secs(3600);
    GatewayRuntime runtime = start(half_closing_session, config);
    auto client = connect_to(runtime.port());
    // The far end's side has ended; the client's goes on to its own end.
    EXPECT_EQ(read_to_end(client.fd()), "held");
    constexpr std::size_t kSent = 1 << 20;
    EXPECT_EQ(send_bytes(client.fd(), kSent), kSent);
    client.shutdown_send();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!half_closed_session_ended && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(half_closed_session_ended);
    EXPECT_EQ(received_after_half_close, kSent);

    // A client whose stream fails while the far end's side has ended frees its permit at once,
    // whatever the far end still waits for.
    auto failing = served_client(runtime.port(), std::chrono::seconds(20));
    ASSERT_TRUE(failing);
    reset(*failing);
    EXPECT_TRUE(served_within(runtime.port(), std::chrono::seconds(20)));
    EXPECT_TRUE(runtime.shutdown());
}

TEST_F(GatewayRuntimeTest, AnAnswerThatEndsTheConnectionReachesAClientStillSending) {
    GatewayRuntime runtime = start(early_answer_session);
    auto client = connect_to(runtime.port());
    send_text(client.fd(), "POST / HTTP/1.1\r\n");
    // Far more than the pipe and the socket buffers hold: without the drain the gateway's close
    // resets the connection under the client's feet, and the answer with it.
    constexpr std::size_t kBody = 20 << 20;
    EXPECT_EQ(send_bytes(client.fd(), kBody), kBody);
    client.shutdown_send();
    EXPECT_EQ(read_to_end(client.fd()), kEarlyAnswer);
    EXPECT_TRUE(runtime.shutdown());
}

// After the last answer, the client's rest is read and dropped for one idle period and up to the
// transfer limit, never longer nor more.
TEST_F(GatewayRuntimeTest, TheRestOfAClientIsDroppedWithinTheIdlePeriodAndTheLimit) {
    using std::chrono::steady_clock;
    const struct {
        const char* label;
        std::uint64_t relay_byte_limit;
        Duration relay_idle_timeout;
        bool sends;
    } cases[] = {
        {"a client that keeps sending", 256 * 1024, Duration::from_secs(3600), true},
        {"a client that sends little and keeps its connection open", 0, Duration::from_millis(300),
         false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.label);
        GatewayConfig config;
        config.relay_byte_limit = entry.relay_byte_limit;
        config.relay_idle_timeout = entry.relay_idle_timeout;
        GatewayRuntime runtime = start(early_answer_session, config);
        const auto connected = steady_clock::now();
        auto client = connect_to(runtime.port());
        send_text(client.fd(), "POST / HTTP/1.1\r\n");
        if (entry.sends) {
            // The connection is cut once the limit is passed: the send stops short.
            EXPECT_LT(send_bytes(client.fd(), std::size_t{1} << 30), std::size_t{1} << 30);
        } else {
            EXPECT_EQ(read_to_end(client.fd()), kEarlyAnswer);
            // A byte now and then: dropped until the idle period ends the connection.
            while (steady_clock::now() - connected < std::chrono::seconds(60) &&
                   ::send(client.fd(), "x", 1, MSG_NOSIGNAL) == 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            EXPECT_GE(steady_clock::now() - connected, std::chrono::milliseconds(300));
        }
        EXPECT_LT(steady_clock::now() - connected, std::chrono::seconds(60));
        EXPECT_TRUE(runtime.shutdown());
    }
}

// However few descriptors are left, a start that fails says why, with the system's error: the
// gateway thread's runtime needs descriptors of its own, after the listener took its two.
TEST_F(GatewayRuntimeTest, AStartOutOfDescriptorsNamesItsCause) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime needs descriptors of its own (a pipe for each check of a type it
    // has not met), so out of descriptors it reports faults that are not there.
    GTEST_SKIP() << "a sanitized process cannot run out of descriptors";
#endif
    const auto policy = std::make_shared<AllowEverything>();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<halvern_sys::UniqueFd> taken;
    const auto take_all = [&taken] {
        for (;;) {
            halvern_sys::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (!fd) {
                return;
            }
            taken.push_back(std::move(fd));
        }
    };
    std::set<MacosNetworkError::Kind> kinds;
    for (std::size_t left = 0; left < 12; ++left) {
        SCOPED_TRACE(left);
        take_all();
        ASSERT_GE(taken.size(), left);
        taken.resize(taken.size() - left);
        auto runtime =
            start_gateway_runtime(policy, GatewayConfig::defaults(), echo_session, dns.source());
        if (runtime) {
            EXPECT_TRUE(runtime->shutdown());
            continue;
        }
        kinds.insert(runtime.error().kind());
        EXPECT_NE(runtime.error().kind(), MacosNetworkError::Kind::StartupChannelClosed);
        EXPECT_NE(runtime.error().message().find("Too many open files"), std::string::npos)
            << runtime.error().message();
    }
    taken.clear();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_TRUE(kinds.contains(MacosNetworkError::Kind::RuntimeConstruction));
}

TEST_F(GatewayRuntimeTest, ShutdownEndsOpenConnections) {
    GatewayRuntime runtime = start(holding_session);
    auto first = connect_to(runtime.port());
    auto second = connect_to(runtime.port());
    EXPECT_EQ(read_some(first.fd(), 4), "held");
    EXPECT_EQ(read_some(second.fd(), 4), "held");
    EXPECT_TRUE(runtime.shutdown());
    EXPECT_EQ(read_to_end(first.fd()), "");
    EXPECT_EQ(read_to_end(second.fd()), "");
    first.close();
    second.close();
}

TEST_F(GatewayRuntimeTest, AFaultInOneConnectionEndsOnlyThatConnection) {
    GatewayRuntime runtime = start(throwing_session);
    for (int round = 0; round < 2; ++round) {
        auto client = connect_to(runtime.port());
        EXPECT_EQ(read_to_end(client.fd()), "");
        client.close();
        EXPECT_TRUE(runtime.check_health());
    }
}

TEST_F(GatewayRuntimeTest, TheLargestDurationsNeverExpire) {
    GatewayConfig config;
    for (Duration* limit : {&config.handshake_timeout, &config.dns_timeout, &config.connect_timeout,
                            &config.response_header_timeout, &config.relay_idle_timeout}) {
        *limit = Duration::max();
    }
    GatewayRuntime runtime = start(echo_session, config);
    auto client = connect_to(runtime.port());
    send_text(client.fd(), "x");
    client.shutdown_send();
    EXPECT_EQ(read_to_end(client.fd()), "preamble first;x");
    client.close();
}

TEST_F(GatewayRuntimeTest, AListenerFailureIsReportedOnce) {
    GatewayRuntime runtime = start(echo_session);
    // Shutting the shared listening socket down makes its next accept fail with EINVAL.
    ASSERT_EQ(::shutdown(runtime.reservation(), SHUT_RD), 0);
    std::expected<void, MacosNetworkError> health;
    for (int attempt = 0; attempt < 1000 && health; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        health = runtime.check_health();
    }
    ASSERT_FALSE(health);
    EXPECT_EQ(health.error().message(),
              "macOS network gateway listener failed: Invalid argument (os error 22)");
    EXPECT_TRUE(runtime.check_health());
    EXPECT_TRUE(runtime.shutdown());
}

TEST_F(GatewayRuntimeTest, AGatewayThatCannotServeThePolicyFailsTheStart) {
    auto runtime =
        start_gateway_runtime(std::make_shared<AllowEverything>(EffectiveNetworkMode::Disabled),
                              GatewayConfig::defaults(), echo_session, dns.source());
    ASSERT_FALSE(runtime);
    EXPECT_EQ(runtime.error().kind(), MacosNetworkError::Kind::Gateway);
    EXPECT_TRUE(runtime.error().message().starts_with(
        "failed to create the per-instance macOS network gateway: "));
}

// The kernel names of this process's threads.
std::vector<std::string> kernel_thread_names() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        auto comm = halvern_sys::read_file(task.path().string() + "/comm");
        if (comm) {
            names.push_back(comm->substr(0, comm->find('\n')));
        }
    }
    return names;
}

TEST_F(GatewayRuntimeTest, TheGatewayThreadHasItsOwnKernelName) {
    GatewayRuntime runtime = start(echo_session);
    const auto names = kernel_thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "network-gateway"), names.end())
        << ::testing::PrintToString(names);
    EXPECT_TRUE(runtime.shutdown());
}

TEST(ThreadNames, StayDistinctForTheKernel) {
    const std::string names[] = {
        halvern_macos::gateway_thread_name,
        halvern_macos::gateway_recovery_thread_name,
        halvern_macos::coalition_recovery_thread_name,
    };
    std::set<std::string> kernel_names;
    for (const auto& name : names) {
        kernel_names.insert(halvern_sys::kernel_thread_name(name));
    }
    EXPECT_EQ(kernel_names,
              (std::set<std::string>{"network-gateway", "ateway-recovery", "lition-recovery"}));
}

TEST(MacosNetworkErrorText, RuntimeVariants) {
    const struct {
        MacosNetworkError error;
        const char* text;
    } cases[] = {
        {MacosNetworkError::startup_channel_closed(),
         "macOS network gateway startup channel closed"},
        {MacosNetworkError::startup_timeout(10000),
         "macOS network gateway did not report readiness within 10000 ms"},
        {MacosNetworkError::runtime_stopped(), "macOS network gateway stopped unexpectedly"},
        {MacosNetworkError::runtime_shutdown_timeout(5000),
         "macOS network gateway did not shut down within 5000 ms"},
        {MacosNetworkError::runtime_panicked(), "macOS network gateway runtime panicked"},
        {MacosNetworkError::listener(halvern_sys::IoError::from_os(EADDRINUSE)),
         "failed to bind the per-instance macOS gateway ingress: Address already in use (os "
         "error 98)"},
        {MacosNetworkError::thread_spawn(halvern_sys::IoError::from_os(EAGAIN)),
         "failed to start the macOS network gateway thread: Resource temporarily unavailable "
         "(os error 11)"},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(entry.error.message(), entry.text);
    }
}

}  // namespace
