#pragma once

// The pieces of the gateway runtime that meet across threads (the readiness channel, the stop
// signal, the thread and its outcome) and the entry of its thread. Internal to halvern-macos.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "halvern_macos/network/gateway_runtime.hpp"
#include "halvern_network_proxy/gateway.hpp"
#include "halvern_network_proxy/network_authorizer.hpp"
#include "halvern_network_proxy/resolver.hpp"
#include "halvern_text/duration.hpp"
#include "network/duplex_pipe.hpp"

namespace halvern_macos::network {

namespace asio = boost::asio;
using halvern_network_proxy::NetworkGateway;
using halvern_network_proxy::authentication::GatewayIngressKey;
using halvern_network_proxy::config::GatewayConfig;
using halvern_text::Duration;

using ThreadResult = std::expected<void, MacosNetworkError>;

// How the thread ended, shared with the thread itself: it outlives a handle that was dropped.
struct ThreadOutcome {
    // Written by the thread before `done` is set.
    std::optional<ThreadResult> result;
    bool panicked = false;
    std::atomic<bool> done{false};
};

struct GatewayThread {
    // A thread that nobody joins is detached rather than left to end the process.
    ~GatewayThread() {
        if (thread.joinable()) {
            thread.detach();
        }
    }

    bool finished() const { return outcome->done.load(std::memory_order_acquire); }

    std::thread thread;
    std::shared_ptr<ThreadOutcome> outcome = std::make_shared<ThreadOutcome>();
};

// The one-shot stop signal. The gateway thread registers a waker that posts to its io_context;
// the sender calls it under the lock, so it never posts to a context that has gone.
struct StopShared {
    std::mutex lock;
    bool signalled = false;
    std::function<void()> waker;
};

class GatewayStopSender {
  public:
    explicit GatewayStopSender(std::shared_ptr<StopShared> shared) : shared_(std::move(shared)) {}
    GatewayStopSender(const GatewayStopSender&) = delete;
    GatewayStopSender& operator=(const GatewayStopSender&) = delete;
    // A dropped sender stops the thread as a sent signal does.
    ~GatewayStopSender() { send(); }

    void send() {
        std::lock_guard guard(shared_->lock);
        if (shared_->signalled) {
            return;
        }
        shared_->signalled = true;
        if (shared_->waker) {
            shared_->waker();
        }
    }

  private:
    std::shared_ptr<StopShared> shared_;
};

// A cross-thread channel of capacity 1 carrying the thread's one readiness message.
struct ReadinessShared {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<ThreadResult> message;
    bool sender_gone = false;
    bool receiver_gone = false;
};

class ReadinessSender {
  public:
    explicit ReadinessSender(std::shared_ptr<ReadinessShared> shared)
        : shared_(std::move(shared)) {}
    ReadinessSender(ReadinessSender&&) = default;
    ~ReadinessSender();

    // False when the receiver stopped waiting (or a message was already sent).
    bool send(ThreadResult message);

  private:
    std::shared_ptr<ReadinessShared> shared_;
};

class ReadinessReceiver {
  public:
    explicit ReadinessReceiver(std::shared_ptr<ReadinessShared> shared)
        : shared_(std::move(shared)) {}
    ~ReadinessReceiver();

    enum class Outcome { Message, Closed, TimedOut };
    // Waits for the message until the limit passes; the message is left in `message`.
    Outcome wait(Duration limit, std::optional<ThreadResult>& message);

  private:
    std::shared_ptr<ReadinessShared> shared_;
};

// Serves the gateway end of one connection's pipe (normally `NetworkGateway::serve_connection`);
// its result is discarded. Injectable so that the runtime can be tested on its own.
using GatewaySession = asio::awaitable<void> (*)(NetworkGateway gateway,
                                                 duplex::DuplexPipeEnd stream);

// What the gateway thread owns, besides the listener.
struct GatewayThreadInput {
    NetworkGateway gateway;
    GatewayIngressKey key;
    std::size_t max_concurrent_connections;
    Duration relay_idle_timeout;
    // What a connection may still read and drop from its client after the gateway's last answer
    // (0: no limit but the time).
    std::uint64_t relay_byte_limit;
    GatewaySession session;
    // Runs on the gateway thread right before it reports ready (tests hold the thread here).
    std::function<void()> before_readiness;
};

// How `start` binds its listener and waits for the thread; tests shorten the limit and hold the
// thread back.
struct StartOptions {
    Duration readiness_limit = Duration::from_secs(10);
    std::function<void()> before_readiness;
    // Makes the listening socket; empty: 127.0.0.1 in the calling thread's network namespace.
    std::function<std::expected<halvern_sys::UniqueFd, halvern_sys::IoError>()> listen;
};

// The gateway activity of a connection: `NetworkGateway::serve_connection` on the pipe's
// gateway end, cancelled when the activity is aborted (gateway_session.cpp).
asio::awaitable<void> serve_with_gateway(NetworkGateway gateway, duplex::DuplexPipeEnd stream);

// The gateway thread's body: a single-threaded io_context serving the listener until the stop
// signal or a listener failure.
ThreadResult run_gateway(halvern_sys::UniqueFd listener, GatewayThreadInput input,
                         std::shared_ptr<StopShared> stop, ReadinessSender readiness);

// What `GatewayRuntime::start` does, with the serving of each connection given.
std::expected<GatewayRuntime, MacosNetworkError> start_gateway_runtime(
    std::shared_ptr<const halvern_network_proxy::NetworkAuthorizer> policy,
    const GatewayConfig& config, GatewaySession session,
    const halvern_network_proxy::resolver::DnsConfigurationSource& dns_source = {},
    StartOptions options = {});

// The one task of an accepted connection (gateway_private_stream.cpp).
asio::awaitable<void> serve_private_stream(
    asio::ip::tcp::socket tcp, NetworkGateway gateway, GatewayIngressKey key,
    halvern_network_proxy::gateway::ConnectionPermits::Permit permit, Duration relay_idle_timeout,
    std::uint64_t relay_byte_limit, GatewaySession session);

}  // namespace halvern_macos::network
