// Starting, running and stopping the gateway of a proxied launch.
#include "halvern_macos/network/gateway_runtime.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

#include "halvern_network_proxy/effective_policy.hpp"
#include "halvern_platform/private_network.hpp"
#include "halvern_sys/thread_name.hpp"
#include "halvern_sys/try.hpp"
#include "network/gateway_runtime_thread.hpp"
#include "thread_names.hpp"

namespace halvern_macos::network {

namespace {

using halvern_sys::IoError;
using halvern_sys::UniqueFd;

// Bounds one call of shutdown(). The destructor calls it too, so dropping a runtime whose thread
// doesn't stop can block for this long.
constexpr Duration kShutdownLimit = Duration::from_secs(5);
// Pause between two looks at the thread's done flag; a stop is noticed about this much late at
// worst.
constexpr auto kShutdownPoll = std::chrono::milliseconds(5);

// Two descriptors of one socket with different owners: `listener` moves to the gateway thread,
// `reservation` stays with the runtime. The socket stays open until both are closed.
struct BoundListener {
    UniqueFd listener;
    UniqueFd reservation;
    std::uint16_t port = 0;
};

// The runtime's hold on a listening socket: the socket itself, its reservation (a close-on-exec
// duplicate for the helper) and its port.
std::expected<BoundListener, IoError> adopt_listener(UniqueFd listener) {
    BoundListener bound;
    bound.listener = std::move(listener);
    // F_DUPFD_CLOEXEC duplicates and sets close-on-exec in one step, so a fork and exec on another
    // thread can't inherit the copy in between.
    bound.reservation.reset(::fcntl(bound.listener.get(), F_DUPFD_CLOEXEC, 0));
    if (!bound.reservation) {
        return std::unexpected(IoError::last_os_error());
    }
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    // The port is read back from the socket because the listen function returns only a descriptor.
    if (::getsockname(bound.listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::unexpected(IoError::last_os_error());
    }
    // The kernel stores the port in network byte order: port 8080 is the bytes 1F 90, which a
    // little-endian machine would read as 36895 without ntohs.
    bound.port = ntohs(address.sin_port);
    return bound;
}

std::expected<BoundListener, IoError> bind_listener(const StartOptions& options) {
    // An empty `listen` selects the loopback listener. Either failure, here or in adopt_listener,
    // ends up as the Listener error.
    auto listener =
        HALVERN_TRY(options.listen ? options.listen() : halvern_platform::listen_on_loopback());
    return adopt_listener(std::move(listener));
}

// Joins a thread that has ended and turns how it ended into the runtime's answer.
ThreadResult join_ended(GatewayThread& thread) {
    // The join comes before the outcome is read, so everything the thread wrote is visible.
    // Callers check finished() first, which keeps this wait short.
    thread.thread.join();
    const ThreadOutcome& outcome = *thread.outcome;
    // A missing result counts as a panic as well: the thread ended without run_gateway having
    // returned.
    if (outcome.panicked || !outcome.result) {
        return std::unexpected(MacosNetworkError::runtime_panicked());
    }
    return *outcome.result;
}

}  // namespace

// Tells the receiver that no message can come any more, so that it stops waiting before its limit.
// A moved-from sender holds no shared state and must stay silent, since the sender is moved into
// the thread and on into run_gateway.
ReadinessSender::~ReadinessSender() {
    if (!shared_) {
        return;
    }
    std::lock_guard guard(shared_->lock);
    shared_->sender_gone = true;
    shared_->changed.notify_all();
}

// Returns false when the receiver is gone or an earlier message has not been taken yet.
// run_gateway treats false as a closed startup channel and doesn't begin to serve.
bool ReadinessSender::send(ThreadResult message) {
    std::lock_guard guard(shared_->lock);
    if (shared_->receiver_gone || shared_->message) {
        return false;
    }
    shared_->message = std::move(message);
    shared_->changed.notify_all();
    return true;
}

ReadinessReceiver::~ReadinessReceiver() {
    std::lock_guard guard(shared_->lock);
    shared_->receiver_gone = true;
}

ReadinessReceiver::Outcome ReadinessReceiver::wait(Duration limit,
                                                   std::optional<ThreadResult>& message) {
    const auto deadline = halvern_text::Deadline::after(limit);
    std::unique_lock guard(shared_->lock);
    for (;;) {
        // The message is checked before sender_gone and before the deadline. A thread that sends a
        // construction error and exits at once sets both, and the error must win over a bare
        // Closed; a message that is already there also wins over an expired limit.
        if (shared_->message) {
            message = std::move(shared_->message);
            shared_->message.reset();
            return Outcome::Message;
        }
        if (shared_->sender_gone) {
            return Outcome::Closed;
        }
        if (deadline.has_passed()) {
            return Outcome::TimedOut;
        }
        // A limit without an end has no time point to wait for. Both waits may wake without cause,
        // which the loop absorbs by checking everything again.
        if (deadline.is_never()) {
            shared_->changed.wait(guard);
        } else {
            shared_->changed.wait_until(guard, deadline.when());
        }
    }
}

struct GatewayRuntimeParts {
    static GatewayRuntime make(std::unique_ptr<GatewayStopSender> stop,
                               std::shared_ptr<GatewayThread> thread, UniqueFd reservation,
                               std::uint16_t port) {
        return GatewayRuntime(std::move(stop), std::move(thread), std::move(reservation), port);
    }
};

// Builds the gateway, binds the socket, starts the thread and waits for its readiness message, in
// that order, so that a bad configuration fails before a socket is opened. Every failure after the
// thread has started must either join it or hand it to retain_gateway_thread, because destroying a
// joinable std::thread terminates the process.
std::expected<GatewayRuntime, MacosNetworkError> start_gateway_runtime(
    std::shared_ptr<const halvern_network_proxy::NetworkAuthorizer> policy,
    const GatewayConfig& config, GatewaySession session,
    const halvern_network_proxy::resolver::DnsConfigurationSource& dns_source,
    StartOptions options) {
    auto gateway = NetworkGateway::with_system_resolver(std::move(policy), config, dns_source);
    if (!gateway) {
        return std::unexpected(MacosNetworkError::gateway(std::move(gateway.error())));
    }
    auto bound = bind_listener(options);
    if (!bound) {
        return std::unexpected(MacosNetworkError::listener(bound.error()));
    }

    auto stop_shared = std::make_shared<StopShared>();
    auto stop = std::make_unique<GatewayStopSender>(stop_shared);
    auto readiness_shared = std::make_shared<ReadinessShared>();
    // Lives on this stack: when the function returns, its destructor makes any later send() by the
    // thread fail.
    ReadinessReceiver readiness(readiness_shared);

    GatewayThreadInput input{*gateway,
                             gateway->ingress_key(),
                             config.max_concurrent_connections,
                             config.relay_idle_timeout,
                             config.relay_byte_limit,
                             session,
                             std::move(options.before_readiness)};
    auto thread = std::make_shared<GatewayThread>();
    try {
        // The thread holds only what it owns; its handle stays with the runtime.
        auto outcome = thread->outcome;
        thread->thread =
            std::thread([outcome, listener = std::move(bound->listener), input = std::move(input),
                         stop_shared, sender = ReadinessSender(readiness_shared)]() mutable {
                halvern_sys::name_current_thread(gateway_thread_name);
                try {
                    outcome->result = run_gateway(std::move(listener), std::move(input),
                                                  std::move(stop_shared), std::move(sender));
                } catch (...) {
                    outcome->panicked = true;
                }
                // Stored last and with release order, so that a thread which reads true with
                // acquire order also sees the result or the panicked flag.
                outcome->done.store(true, std::memory_order_release);
            });
    } catch (const std::system_error& failure) {
        return std::unexpected(
            MacosNetworkError::thread_spawn(IoError::from_os(failure.code().value())));
    }

    std::optional<ThreadResult> message;
    switch (readiness.wait(options.readiness_limit, message)) {
        case ReadinessReceiver::Outcome::Message:
            // The optional is filled here; the second dereference tests the result inside it. An
            // error means that the thread is already returning, so the join is brief.
            if (!*message) {
                thread->thread.join();
                return std::unexpected(std::move(message->error()));
            }
            return GatewayRuntimeParts::make(std::move(stop), std::move(thread),
                                             std::move(bound->reservation), bound->port);
        case ReadinessReceiver::Outcome::Closed:
            // The sender was destroyed without a message, for example because before_readiness
            // threw, so the thread is on its way out.
            thread->thread.join();
            return std::unexpected(MacosNetworkError::startup_channel_closed());
        case ReadinessReceiver::Outcome::TimedOut:
            break;
    }
    // The thread may still be busy, and joining it here would overrun the limit. It is told to
    // stop first, then left to the recovery thread to join.
    stop->send();
    retain_gateway_thread(std::move(thread));
    return std::unexpected(
        MacosNetworkError::startup_timeout(options.readiness_limit.as_millis_saturating()));
}

std::expected<GatewayRuntime, MacosNetworkError> GatewayRuntime::start(
    halvern_policy_compose::network::EffectiveNetworkPolicy policy, const GatewayConfig& config,
    const halvern_network_proxy::resolver::DnsConfigurationSource& dns_source) {
    return start_gateway_runtime(
        std::make_shared<const halvern_network_proxy::EffectiveNetworkAuthorizer>(
            std::move(policy)),
        config, serve_with_gateway, dns_source);
}

std::expected<GatewayRuntime, MacosNetworkError> GatewayRuntime::start_private(
    halvern_policy_compose::network::EffectiveNetworkPolicy policy, const GatewayConfig& config,
    const halvern_network_proxy::resolver::DnsConfigurationSource& dns_source) {
    StartOptions options;
    // The only difference from start(): bind_listener calls this function instead of listening on
    // loopback.
    options.listen = halvern_platform::listen_in_private_network;
    return start_gateway_runtime(
        std::make_shared<const halvern_network_proxy::EffectiveNetworkAuthorizer>(
            std::move(policy)),
        config, serve_with_gateway, dns_source, std::move(options));
}

GatewayRuntime::GatewayRuntime(std::unique_ptr<GatewayStopSender> stop_signal,
                               std::shared_ptr<GatewayThread> thread, UniqueFd reservation,
                               std::uint16_t port)
    : stop_signal_(std::move(stop_signal)),
      thread_(std::move(thread)),
      reservation_(std::move(reservation)),
      port_(port) {}

GatewayRuntime::GatewayRuntime(GatewayRuntime&&) noexcept = default;

GatewayRuntime::~GatewayRuntime() {
    // A failed shutdown leaves thread_ set only when it timed out; after a join it is already
    // empty. A moved-from runtime has neither signal nor thread, and passes through at once.
    if (!shutdown() && thread_) {
        retain_gateway_thread(std::move(thread_));
    }
}

// Never blocks on a running gateway. Once the thread has ended, even a clean end is an error here,
// since nobody asked for it. The thread is given up in the process, so the outcome is reported
// once and later calls return success.
std::expected<void, MacosNetworkError> GatewayRuntime::check_health() {
    if (!thread_ || !thread_->finished()) {
        return {};
    }
    stop_signal_.reset();
    const auto thread = std::move(thread_);
    auto ended = join_ended(*thread);
    if (!ended) {
        return ended;
    }
    return std::unexpected(MacosNetworkError::runtime_stopped());
}

// Can be called again: the signal is sent once, and without a thread there is nothing to wait for.
// After a timeout thread_ is kept, so another call waits for up to the full limit again.
std::expected<void, MacosNetworkError> GatewayRuntime::shutdown() {
    if (stop_signal_) {
        stop_signal_->send();
        stop_signal_.reset();
    }
    if (!thread_) {
        return {};
    }
    const auto deadline = halvern_text::Deadline::after(kShutdownLimit);
    // std::thread has no join with a time limit, so the done flag is polled and the join follows
    // only when it can't block for long.
    while (!thread_->finished()) {
        if (deadline.has_passed()) {
            return std::unexpected(
                MacosNetworkError::runtime_shutdown_timeout(kShutdownLimit.as_millis_saturating()));
        }
        std::this_thread::sleep_for(kShutdownPoll);
    }
    const auto thread = std::move(thread_);
    return join_ended(*thread);
}

void GatewayThreadRecovery::join() {
    if (thread_ && thread_->thread.joinable()) {
        thread_->thread.join();
    }
    thread_.reset();
}

// Takes over a thread that did not stop in time, so that the caller need not wait. A detached
// helper thread blocks in join() for as long as the gateway takes.
void retain_gateway_thread(std::shared_ptr<GatewayThread> thread) {
    if (!thread) {
        return;
    }
    try {
        // The handle is captured by copy, not moved: if the helper can't be created, the catch
        // block still needs `thread`.
        std::thread([thread]() mutable {
            halvern_sys::name_current_thread(gateway_recovery_thread_name);
            GatewayThreadRecovery(std::move(thread)).join();
        }).detach();
    } catch (const std::system_error&) {
        // Our own handle is still here: leave the gateway thread detached.
        if (thread->thread.joinable()) {
            thread->thread.detach();
        }
    }
}

}  // namespace halvern_macos::network
