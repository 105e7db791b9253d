#include "protocol_tasks.hpp"

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <utility>

namespace halvern_network_proxy::http {

struct ProtocolTaskHandle::State {
    // Bound to the spawned coroutine: emitting it is what aborting means.
    asio::cancellation_signal signal;
    // Aborted while its coroutine still ran: reported as cancelled, however it unwinds.
    bool cancelled = false;
    // False once the task's coroutine is gone: ended (its completion may still be on its way),
    // or destroyed with a stopped runtime. Only a live coroutine may be signalled.
    bool alive = true;
    // The task's result, or its join failure, once it has ended.
    std::optional<TaskResult> result;
    activity::Notifier ended_notify;
};

namespace {

std::string failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& exception) {
        return fmt::format("task failed: {}", exception.what());
    } catch (...) {
        return "task failed";
    }
}

// Marks the task gone when its frame goes, however that happens.
class AliveMark {
  public:
    explicit AliveMark(std::shared_ptr<ProtocolTaskHandle::State> state)
        : state_(std::move(state)) {}
    AliveMark(const AliveMark&) = delete;
    AliveMark& operator=(const AliveMark&) = delete;
    ~AliveMark() { state_->alive = false; }

  private:
    std::shared_ptr<ProtocolTaskHandle::State> state_;
};

asio::awaitable<TaskResult> run_marked(std::shared_ptr<ProtocolTaskHandle::State> state,
                                       asio::awaitable<TaskResult> task) {
    const AliveMark mark(std::move(state));
    co_return co_await std::move(task);
}

// Keeps the task's end for whoever joins it.
struct Completion {
    void operator()(std::exception_ptr failure, TaskResult&& result) const {
        if (state->cancelled) {
            state->result = std::unexpected(GatewayError::protocol_task("task was cancelled"));
        } else if (failure) {
            state->result = std::unexpected(GatewayError::protocol_task(failure_text(failure)));
        } else {
            state->result = std::move(result);
        }
        state->ended_notify.notify();
    }

    std::shared_ptr<ProtocolTaskHandle::State> state;
};

}  // namespace

ProtocolTaskHandle ProtocolTaskHandle::spawn(const asio::any_io_executor& executor,
                                             asio::awaitable<TaskResult> task) {
    auto state = std::make_shared<State>();
    // The completion keeps the state (and with it the signal the coroutine is bound to) alive
    // until the task has ended, whoever still holds a handle.
    asio::co_spawn(executor, run_marked(state, std::move(task)),
                   asio::bind_cancellation_slot(state->signal.slot(), Completion{state}));
    return ProtocolTaskHandle(std::move(state));
}

void ProtocolTaskHandle::abort() const {
    if (state_->cancelled || !state_->alive) {
        return;
    }
    state_->cancelled = true;
    state_->signal.emit(asio::cancellation_type::terminal);
}

bool ProtocolTaskHandle::ended() const {
    return state_->result.has_value();
}

bool ProtocolTaskHandle::succeeded() const {
    return state_->result.has_value() && state_->result->has_value();
}

asio::awaitable<TaskResult> ProtocolTaskHandle::join() const {
    // Holding the state here keeps it alive even if every handle is released meanwhile.
    const std::shared_ptr<State> state = state_;
    const bool ended =
        co_await state->ended_notify.wait_for([&state] { return state->result.has_value(); });
    if (!ended) {
        co_return std::unexpected(GatewayError::protocol_task("wait for the task was cancelled"));
    }
    co_return *state->result;
}

ProtocolTasksInner::~ProtocolTasksInner() {
    for (const auto& handle : handles) {
        handle.abort();
    }
}

ProtocolTaskWaiter::~ProtocolTaskWaiter() {
    if (current_handle_) {
        current_handle_->abort();
    }
    for (const auto& handle : pending_handles_) {
        handle.abort();
    }
}

bool ProtocolTaskWaiter::take_newest() {
    current_handle_.reset();
    if (pending_handles_.empty()) {
        return false;
    }
    current_handle_.emplace(std::move(pending_handles_.back()));
    pending_handles_.pop_back();
    return true;
}

ProtocolTasks ProtocolTasks::create(asio::any_io_executor executor) {
    return ProtocolTasks(std::make_shared<ProtocolTasksInner>(std::move(executor)));
}

void ProtocolTasks::spawn(asio::awaitable<TaskResult> task) const {
    auto handle = ProtocolTaskHandle::spawn(inner_->executor, std::move(task));
    const std::lock_guard lock(inner_->mutex);
    // A session spawns a driver for every forwarded request and may serve millions on one
    // connection: tasks that already succeeded leave the set, since awaiting them could only
    // succeed and aborting them does nothing. Failures stay for `finish` to report.
    std::erase_if(inner_->handles, [](const ProtocolTaskHandle& each) { return each.succeeded(); });
    inner_->handles.push_back(std::move(handle));
}

std::vector<ProtocolTaskHandle> ProtocolTasks::take_all() const {
    const std::lock_guard lock(inner_->mutex);
    return std::exchange(inner_->handles, {});
}

void ProtocolTasks::abort() const {
    for (const auto& handle : take_all()) {
        handle.abort();
    }
}

asio::awaitable<TaskResult> ProtocolTasks::finish() const {
    ProtocolTaskWaiter waiter(take_all());
    while (waiter.take_newest()) {
        TaskResult result = co_await waiter.current().join();
        if (!waiter.current().ended()) {
            // Only the wait was cancelled: the waiter aborts the task on the way out.
            co_return result;
        }
        waiter.release_current();
        if (!result) {
            co_return result;
        }
    }
    co_return TaskResult{};
}

}  // namespace halvern_network_proxy::http
