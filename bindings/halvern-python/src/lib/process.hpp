#pragma once

// The state of one launched command, shared by its SandboxProcess and the operations in flight
// on it, and the Python object that holds it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "halvern_backend_api/child.hpp"
#include "halvern_sys/unique_fd.hpp"
#include "halvern_text/duration.hpp"
#include "poisonable_mutex.hpp"
#include "python.hpp"

namespace halvern_python {

// One detached standard stream. An operation takes the stream out for its I/O, so a second
// reader or writer meanwhile finds the slot empty instead of sharing the descriptor.
struct StreamSlot {
    PoisonableMutex mutex;
    halvern_sys::UniqueFd stream;
    // Taken out by an operation in flight, which puts it back when its I/O ends.
    bool lent = false;
    // A close asked for while the stream was lent: carried out when it comes back.
    bool close_requested = false;
    // For an output stream read past the launch's deadline: the bytes that were in the pipe
    // then and not yet read. Only the operation that has the stream lent touches it.
    std::optional<std::size_t> left_at_deadline;
};

// How the command ended, once known; never changed after that.
struct EndState {
    bool known = false;
    // None for an end without exit code (a signal, or a termination by kill or close).
    std::optional<std::int32_t> exit_code;
};

struct LifecycleState {
    std::size_t active = 0;
    bool closing = false;
    bool closed = false;
};

// The fields are released in the order they are listed: the child first, so a command that
// still runs goes to the backend's recovery before its input pipe closes.
struct ChildState {
    ChildState(std::unique_ptr<halvern_backend_api::execution::SandboxChild> child,
               std::optional<halvern_sys::UniqueFd> stdin_writer,
               std::optional<halvern_sys::UniqueFd> stdout_reader,
               std::optional<halvern_sys::UniqueFd> stderr_reader);
    ~ChildState();
    ChildState(const ChildState&) = delete;
    ChildState& operator=(const ChildState&) = delete;

    PoisonableMutex process_mutex;
    std::unique_ptr<halvern_backend_api::execution::SandboxChild> child;
    // The child's end deadline, read once at launch: reads and writes end by it without the
    // process lock, however the helper or the relay is stopped.
    const halvern_text::Deadline end_deadline;
    StreamSlot stdin;
    StreamSlot stdout;
    StreamSlot stderr;
    PoisonableMutex status_mutex;
    EndState status;
    PoisonableMutex lifecycle_mutex;
    LifecycleState lifecycle;
    std::condition_variable lifecycle_changed;
};

// A new SandboxProcess holding `state`, or null with the error set.
PyObject* new_sandbox_process(std::shared_ptr<ChildState> state);

}  // namespace halvern_python
