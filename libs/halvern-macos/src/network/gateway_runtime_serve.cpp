// The gateway thread: its io_context, the accept loop and the set of connection tasks.
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <map>

#include "halvern_sys/io.hpp"
#include "network/gateway_runtime_thread.hpp"

namespace halvern_macos::network {

namespace {

using boost::system::error_code;
using halvern_network_proxy::gateway::ConnectionPermits;
using halvern_sys::IoError;
using halvern_sys::UniqueFd;
using tcp = asio::ip::tcp;

constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);
// How long the loop pauses when the process or the system is out of descriptors: long enough
// not to spin, short enough that the launch's network barely notices.
constexpr auto kDescriptorExhaustionPause = std::chrono::milliseconds(100);

// Where the stop signal lands on the gateway thread.
struct StopWaiter {
    explicit StopWaiter(asio::io_context& context) : wake(context) {
        wake.expires_at(asio::steady_timer::time_point::max());
    }
    asio::steady_timer wake;
    bool stopped = false;
};

// The running connection tasks, each with the signal that aborts it.
struct TaskSet {
    explicit TaskSet(asio::io_context& context) : emptied(context) {
        emptied.expires_at(asio::steady_timer::time_point::max());
    }

    void spawn(asio::io_context& context, asio::awaitable<void> task) {
        const std::uint64_t id = next_id++;
        auto& signal =
            running.emplace(id, std::make_unique<asio::cancellation_signal>()).first->second;
        // Whatever the task ended with (an exception, an abort) is discarded: it ends only
        // its own connection.
        asio::co_spawn(
            context, std::move(task),
            asio::bind_cancellation_slot(signal->slot(), [this, id, &context](std::exception_ptr) {
                // The signal is still in use while this handler runs.
                asio::post(context, [this, id] {
                    running.erase(id);
                    emptied.cancel();
                });
            }));
    }

    void abort_all() {
        for (auto& [id, signal] : running) {
            signal->emit(asio::cancellation_type::terminal);
        }
    }

    std::map<std::uint64_t, std::unique_ptr<asio::cancellation_signal>> running;
    std::uint64_t next_id = 0;
    asio::steady_timer emptied;
};

asio::awaitable<void> wait_until_empty(TaskSet& tasks) {
    while (!tasks.running.empty()) {
        co_await tasks.emptied.async_wait(kAwaitTuple);
    }
}

asio::awaitable<void> wait_for_stop(StopWaiter& waiter) {
    while (!waiter.stopped) {
        auto [error] = co_await waiter.wake.async_wait(kAwaitTuple);
        if (error && !waiter.stopped) {
            // Our own wait was cancelled: the listener ended first.
            co_return;
        }
    }
}

// Errors that belong to one pending connection (accept(2) passes them through); the
// listener itself is fine and the next connection is accepted.
bool is_connection_error(int error) {
    switch (error) {
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EPERM:
        case ETIMEDOUT:
            return true;
        default:
            return false;
    }
}

bool is_descriptor_exhaustion(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Accepts until the listener fails; each accepted client gets a permit and a task, or is
// closed unwritten when every permit is taken.
asio::awaitable<ThreadResult> accept_connections(asio::io_context& context, tcp::acceptor& listener,
                                                 TaskSet& tasks, const GatewayThreadInput& input,
                                                 std::shared_ptr<ConnectionPermits> permits) {
    asio::steady_timer pause(context);
    for (;;) {
        auto [wait_error] = co_await listener.async_wait(tcp::acceptor::wait_read, kAwaitTuple);
        if (wait_error == asio::error::operation_aborted) {
            co_return ThreadResult{};
        }
        if (wait_error) {
            co_return std::unexpected(
                MacosNetworkError::runtime_listener(IoError::from_os(wait_error.value())));
        }
        // accept4 rather than Asio's accept: the connection must be close-on-exec from birth.
        const int fd = halvern_sys::retry_on_interrupt([&] {
            return ::accept4(listener.native_handle(), nullptr, nullptr,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
        });
        if (fd < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || is_connection_error(error)) {
                continue;
            }
            if (is_descriptor_exhaustion(error)) {
                pause.expires_after(kDescriptorExhaustionPause);
                auto [pause_error] = co_await pause.async_wait(kAwaitTuple);
                if (pause_error == asio::error::operation_aborted) {
                    co_return ThreadResult{};
                }
                continue;
            }
            co_return std::unexpected(MacosNetworkError::runtime_listener(IoError::from_os(error)));
        }
        UniqueFd accepted(fd);
        auto permit = ConnectionPermits::try_acquire(permits);
        if (!permit) {
            continue;  // `accepted` closes the connection without a byte written
        }
        error_code assign_error;
        tcp::socket socket(context);
        socket.assign(tcp::v4(), accepted.get(), assign_error);
        if (assign_error) {
            continue;
        }
        accepted.release();
        // Replies leave in several small writes (a head, then its body): without this the
        // client's delayed acknowledgement holds each second write back.
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        tasks.spawn(context, serve_private_stream(std::move(socket), input.gateway, input.key,
                                                  std::move(*permit), input.relay_idle_timeout,
                                                  input.relay_byte_limit, input.session));
    }
}

// Until the stop signal or a listener failure; then every connection task is aborted and
// waited for.
asio::awaitable<ThreadResult> serve_gateway(asio::io_context& context, tcp::acceptor& listener,
                                            StopWaiter& stop, const GatewayThreadInput& input) {
    TaskSet tasks(context);
    auto permits = std::make_shared<ConnectionPermits>(input.max_concurrent_connections);
    auto [order, stop_ended, accept_error, accepted] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(context, wait_for_stop(stop), asio::deferred),
            asio::co_spawn(context, accept_connections(context, listener, tasks, input, permits),
                           asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    static_cast<void>(stop_ended);
    tasks.abort_all();
    co_await wait_until_empty(tasks);
    if (order[0] == 0) {
        co_return ThreadResult{};
    }
    if (accept_error) {
        std::rethrow_exception(accept_error);
    }
    co_return accepted;
}

}  // namespace

ThreadResult run_gateway(UniqueFd listener_fd, GatewayThreadInput input,
                         std::shared_ptr<StopShared> stop, ReadinessSender readiness) {
    std::optional<asio::io_context> context;
    std::optional<tcp::acceptor> listener_slot;
    try {
        // Every socket, descriptor and timer of the context is used from this thread alone, so
        // the reactor takes no lock per operation; posts from other threads (the stop signal)
        // still go through the scheduler's lock.
        context.emplace(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO);
        // The context makes its reactor (an epoll instance, a timer and an event descriptor)
        // with its first socket, not by itself: a process out of descriptors fails here, and
        // that is the runtime's construction failing.
        listener_slot.emplace(*context);
    } catch (const boost::system::system_error& failure) {
        readiness.send(std::unexpected(
            MacosNetworkError::runtime_construction(IoError::from_os(failure.code().value()))));
        return {};
    }

    error_code registration_error;
    tcp::acceptor& listener = *listener_slot;
    listener.assign(tcp::v4(), listener_fd.get(), registration_error);
    if (registration_error) {
        readiness.send(std::unexpected(MacosNetworkError::listener_registration(
            IoError::from_os(registration_error.value()))));
        return {};
    }
    listener_fd.release();

    if (input.before_readiness) {
        input.before_readiness();
    }
    if (!readiness.send(ThreadResult{})) {
        return std::unexpected(MacosNetworkError::startup_channel_closed());
    }

    StopWaiter waiter(*context);
    {
        std::lock_guard guard(stop->lock);
        stop->waker = [&context, &waiter] {
            asio::post(*context, [&waiter] {
                waiter.stopped = true;
                waiter.wake.cancel();
            });
        };
        if (stop->signalled) {
            stop->waker();
        }
    }

    ThreadResult result;
    bool panicked = false;
    asio::co_spawn(*context, serve_gateway(*context, listener, waiter, input),
                   [&](std::exception_ptr failure, ThreadResult served) {
                       panicked = failure != nullptr;
                       result = std::move(served);
                       context->stop();
                   });
    context->run();
    {
        // From here on nothing may post to the context.
        std::lock_guard guard(stop->lock);
        stop->waker = nullptr;
    }
    if (panicked) {
        throw std::runtime_error("the gateway's serving loop ended abnormally");
    }
    return result;
}

}  // namespace halvern_macos::network
