#pragma once

// The tasks of one HTTP proxy session that outlive the request that started them (CONNECT
// tunnels, upstream connection drivers): spawned into one set, awaited newest first or aborted
// when the session ends. Internal: never included by a public header.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "activity.hpp"
#include "halvern_network_proxy/error.hpp"

namespace halvern_network_proxy::http {

namespace asio = boost::asio;

using TaskResult = std::expected<void, GatewayError>;

// The join handle of one spawned task. Copies share the task; releasing a handle leaves the
// task running.
class ProtocolTaskHandle {
  public:
    // Starts the task on the executor at once.
    static ProtocolTaskHandle spawn(const asio::any_io_executor& executor,
                                    asio::awaitable<TaskResult> task);

    // Asks the task to stop at its next wait. A task that already ended keeps its result;
    // any other is reported as cancelled, however it unwinds.
    void abort() const;
    bool ended() const;
    // Ended with success: joining it could only report success.
    bool succeeded() const;
    // The task's own result, or `ProtocolTask` when it threw or was cancelled. One waiter at a
    // time; honours terminal cancellation of the waiter.
    asio::awaitable<TaskResult> join() const;

    struct State;

  private:
    explicit ProtocolTaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

struct ProtocolTasksInner {
    ProtocolTasksInner(const ProtocolTasksInner&) = delete;
    ProtocolTasksInner& operator=(const ProtocolTasksInner&) = delete;
    explicit ProtocolTasksInner(asio::any_io_executor executor) : executor(std::move(executor)) {}
    // The last handle to the set is gone: nobody will await what is left, so it stops.
    ~ProtocolTasksInner();

    asio::any_io_executor executor;
    std::mutex mutex;
    // In spawn order.
    std::vector<ProtocolTaskHandle> handles;
};

// Holds what `ProtocolTasks::finish` has taken out of the set and not yet seen end; whatever it
// still holds when released is aborted, so a finish that is itself dropped stops its tasks.
class ProtocolTaskWaiter {
  public:
    explicit ProtocolTaskWaiter(std::vector<ProtocolTaskHandle> handles)
        : pending_handles_(std::move(handles)) {}
    ProtocolTaskWaiter(const ProtocolTaskWaiter&) = delete;
    ProtocolTaskWaiter& operator=(const ProtocolTaskWaiter&) = delete;
    ~ProtocolTaskWaiter();

    // Makes the newest pending handle the current one; false when none is left.
    bool take_newest();
    const ProtocolTaskHandle& current() const { return *current_handle_; }
    // The current task has ended: nothing left to abort for it.
    void release_current() { current_handle_.reset(); }

  private:
    std::vector<ProtocolTaskHandle> pending_handles_;
    std::optional<ProtocolTaskHandle> current_handle_;
};

// A shared handle to the task set of one session.
class ProtocolTasks {
  public:
    // Tasks are started on `executor` (the gateway's one thread).
    static ProtocolTasks create(asio::any_io_executor executor);

    void spawn(asio::awaitable<TaskResult> task) const;
    // Aborts every task in the set and empties it.
    void abort() const;
    // Awaits the tasks newest first: the first error met ends the wait and aborts the tasks not
    // yet awaited. An empty set succeeds.
    asio::awaitable<TaskResult> finish() const;

  private:
    explicit ProtocolTasks(std::shared_ptr<ProtocolTasksInner> inner) : inner_(std::move(inner)) {}
    std::vector<ProtocolTaskHandle> take_all() const;

    std::shared_ptr<ProtocolTasksInner> inner_;
};

}  // namespace halvern_network_proxy::http
