// SandboxProcess and ProcessResult: one launched command, driven from any number of Python
// threads at once, and the end it reports. Every blocking step runs without the interpreter
// lock, and no lock of the process is held during a read, a write or the sleep between polls.
// Waits, reads and writes follow the interpreter's own blocking calls on signals: after EINTR,
// and between polls, they take the lock back to run the Python signal handlers and end with the
// exception of one that raises (Ctrl-C's KeyboardInterrupt), leaving the command running.

#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <expected>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "classes.hpp"
#include "errors.hpp"
#include "halvern_sys/io_error.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_python {

ChildState::ChildState(std::unique_ptr<halvern_backend_api::execution::SandboxChild> child,
                       std::optional<halvern_sys::UniqueFd> stdin_writer,
                       std::optional<halvern_sys::UniqueFd> stdout_reader,
                       std::optional<halvern_sys::UniqueFd> stderr_reader)
    : child(std::move(child)), end_deadline(this->child->end_deadline()) {
    if (stdin_writer) {
        stdin.stream = std::move(*stdin_writer);
    }
    if (stdout_reader) {
        stdout.stream = std::move(*stdout_reader);
    }
    if (stderr_reader) {
        stderr.stream = std::move(*stderr_reader);
    }
}

ChildState::~ChildState() {
    // The child first: a command that still runs is handed to the backend's recovery, which
    // never waits here. Then the input pipe closes, then the two output pipes.
    child.reset();
    stdin.stream.reset();
    stdout.stream.reset();
    stderr.stream.reset();
}

namespace {

using ProcessObject = std::shared_ptr<ChildState>;
// A ProcessResult: the exit code, or none for an end without one.
using ResultValue = std::optional<std::int32_t>;

// The most one read returns, as one read of a pipe may return less than asked: a caller's
// size is never allocated beyond it.
constexpr std::size_t read_limit = std::size_t{1} << 20;
constexpr auto poll_interval = std::chrono::milliseconds(5);

constexpr const char* closed_text = "sandbox process is closed";

Failure process_failure(std::string message) {
    return {ErrorClass::Process, std::move(message)};
}

Failure stream_failure(std::string message) {
    return {ErrorClass::Stream, std::move(message)};
}

// What an operation ended by a signal handler's exception gives back: never shown, since that
// exception is pending once the interpreter lock is held again and is raised instead.
Failure handler_raised() {
    return {ErrorClass::Halvern, {}};
}

// Raises `failure`, unless a signal handler's exception is pending: that one ended the call.
PyObject* raise_unless_handled(const Failure& failure) {
    if (PyErr_Occurred() != nullptr) {
        return nullptr;
    }
    return raise(failure);
}

// The processes whose operation on this thread is running signal handlers right now, one entry
// per operation. A handler may close the process, and that `close` waits for every operation
// in flight but the ones it runs inside, which cannot end before it returns.
thread_local std::vector<const ChildState*> handlers_running_in;

// Runs the signal handlers for an operation on `state`; false when one raised.
bool run_signal_handlers(ReleasedLock& released, const ChildState& state) {
    handlers_running_in.push_back(&state);
    const bool carried_on = released.run_signal_handlers();
    handlers_running_in.pop_back();
    return carried_on;
}

std::size_t operations_running_handlers_here(const ChildState& state) {
    return static_cast<std::size_t>(
        std::count(handlers_running_in.begin(), handlers_running_in.end(), &state));
}

// One operation in flight: while any exists, `close` waits before it marks the object closed.
class OperationGuard {
  public:
    explicit OperationGuard(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}
    OperationGuard(OperationGuard&& other) noexcept = default;
    OperationGuard& operator=(OperationGuard&&) = delete;
    OperationGuard(const OperationGuard&) = delete;
    OperationGuard& operator=(const OperationGuard&) = delete;
    ~OperationGuard() {
        if (!state_) {
            return;
        }
        // The lifecycle lock is released before the handle: the handle may be the last one.
        PoisonableMutex::Guard guard(state_->lifecycle_mutex);
        if (guard.poisoned()) {
            return;
        }
        LifecycleState& lifecycle = state_->lifecycle;
        if (lifecycle.active > 0) {
            --lifecycle.active;
        }
        if (lifecycle.active == 0) {
            state_->lifecycle_changed.notify_all();
        }
    }

  private:
    std::shared_ptr<ChildState> state_;
};

std::expected<OperationGuard, Failure> begin_operation(const std::shared_ptr<ChildState>& state) {
    PoisonableMutex::Guard guard(state->lifecycle_mutex);
    if (guard.poisoned()) {
        return std::unexpected(process_failure("process lifecycle is poisoned"));
    }
    if (state->lifecycle.closing || state->lifecycle.closed) {
        return std::unexpected(process_failure(closed_text));
    }
    ++state->lifecycle.active;
    return OperationGuard(state);
}

enum class Stream { Stdin, Stdout, Stderr };

StreamSlot& slot_of(ChildState& state, Stream stream) {
    switch (stream) {
        case Stream::Stdin:
            return state.stdin;
        case Stream::Stdout:
            return state.stdout;
        case Stream::Stderr:
            break;
    }
    return state.stderr;
}

// A stream taken out of its slot for one read or write; it goes back when the I/O ends, also
// after an error. A close asked for meanwhile is carried out then instead.
class LentStream {
  public:
    LentStream(StreamSlot& slot, halvern_sys::UniqueFd stream)
        : slot_(&slot), stream_(std::move(stream)) {}
    LentStream(LentStream&& other) noexcept
        : slot_(std::exchange(other.slot_, nullptr)), stream_(std::move(other.stream_)) {}
    LentStream& operator=(LentStream&&) = delete;
    LentStream(const LentStream&) = delete;
    LentStream& operator=(const LentStream&) = delete;
    ~LentStream() {
        if (slot_ == nullptr) {
            return;
        }
        halvern_sys::UniqueFd closing;
        {
            PoisonableMutex::Guard guard(slot_->mutex);
            slot_->lent = false;
            if (slot_->close_requested) {
                slot_->close_requested = false;
                closing = std::move(stream_);
            } else {
                slot_->stream = std::move(stream_);
            }
        }
    }

    int fd() const { return stream_.get(); }

  private:
    StreamSlot* slot_;
    halvern_sys::UniqueFd stream_;
};

std::expected<LentStream, Failure> take_stream(StreamSlot& slot, const char* poisoned_text,
                                               const char* empty_text) {
    PoisonableMutex::Guard guard(slot.mutex);
    if (guard.poisoned()) {
        return std::unexpected(stream_failure(poisoned_text));
    }
    if (!slot.stream) {
        return std::unexpected(stream_failure(empty_text));
    }
    slot.lent = true;
    return LentStream(slot, std::move(slot.stream));
}

std::expected<bool, Failure> stream_present(const std::shared_ptr<ChildState>& state,
                                            Stream stream) {
    const auto operation = HALVERN_TRY(begin_operation(state));
    StreamSlot& slot = slot_of(*state, stream);
    PoisonableMutex::Guard guard(slot.mutex);
    if (guard.poisoned()) {
        return std::unexpected(stream_failure("stream is poisoned"));
    }
    return slot.stream.valid();
}

struct ReadBytes {
    std::unique_ptr<char[]> buffer;
    std::size_t count = 0;
};

Failure io_failure(int error_number) {
    return stream_failure(halvern_sys::IoError::from_os(error_number).message());
}

enum class Readiness { Ready, PastDeadline, Interrupted };

// Waits until the stream is ready for `events` or the launch's end deadline passes. A stopped
// helper, relay or sandbox keeps its end of the pipe open and silent, so the pipe alone would
// hold the caller past the time the launch is over; `wait` answers by then, and so does this.
std::expected<Readiness, Failure> wait_ready(const ChildState& state, int fd, short events) {
    for (;;) {
        timespec timeout{};
        const timespec* bound = nullptr;
        if (!state.end_deadline.is_never()) {
            const halvern_text::Duration left = state.end_deadline.remaining();
            if (left.is_zero()) {
                return Readiness::PastDeadline;
            }
            constexpr auto longest = static_cast<std::uint64_t>(INT_MAX);
            timeout.tv_sec = static_cast<time_t>(std::min(left.secs(), longest));
            timeout.tv_nsec = static_cast<long>(left.subsec_nanos());
            bound = &timeout;
        }
        pollfd watched{fd, events, 0};
        const int ready = ::ppoll(&watched, 1, bound, nullptr);
        if (ready > 0) {
            return Readiness::Ready;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                return Readiness::Interrupted;
            }
            return std::unexpected(io_failure(errno));
        }
    }
}

// One read system call, or an error; EINTR runs the signal handlers and calls again, unless a
// handler raised.
std::expected<std::size_t, Failure> read_once(ReleasedLock& released, const ChildState& state,
                                              int fd, char* buffer, std::size_t capacity) {
    for (;;) {
        const ssize_t count = ::read(fd, buffer, capacity);
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            return std::unexpected(io_failure(errno));
        }
        if (!run_signal_handlers(released, state)) {
            return std::unexpected(handler_raised());
        }
    }
}

// Past the deadline the launch is over for its reader: what the pipe held at that moment is
// still returned, then the end of stream, for good. Output a command that was not stopped goes
// on writing is never waited for, so a read cannot run on past the deadline either.
std::expected<std::size_t, Failure> read_past_deadline(ReleasedLock& released,
                                                       const ChildState& state, StreamSlot& slot,
                                                       int fd, char* buffer, std::size_t capacity) {
    if (!slot.left_at_deadline) {
        int pending = 0;
        if (::ioctl(fd, FIONREAD, &pending) != 0 || pending < 0) {
            pending = 0;
        }
        slot.left_at_deadline = static_cast<std::size_t>(pending);
    }
    std::size_t& left = *slot.left_at_deadline;
    const std::size_t wanted = std::min(capacity, left);
    // Never a read that could wait: what was counted must still be there to be read.
    pollfd watched{fd, POLLIN, 0};
    if (wanted == 0 || ::poll(&watched, 1, 0) != 1 || (watched.revents & POLLIN) == 0) {
        left = 0;
        return 0;
    }
    const std::size_t count = HALVERN_TRY(read_once(released, state, fd, buffer, wanted));
    left = count == 0 ? 0 : left - count;
    return count;
}

// One read of at most `size` bytes (and at most read_limit); none read is the end of stream,
// also once the launch's end deadline has passed and what the pipe held then was read.
std::expected<ReadBytes, Failure> read_stream(ReleasedLock& released,
                                              const std::shared_ptr<ChildState>& state,
                                              Stream stream, std::uint64_t size) {
    const auto operation = HALVERN_TRY(begin_operation(state));
    if (stream == Stream::Stdin) {
        return std::unexpected(stream_failure("stdin is not readable"));
    }
    StreamSlot& slot = slot_of(*state, stream);
    const auto lent =
        HALVERN_TRY(take_stream(slot, "stream is poisoned", "stream is not piped or is closed"));
    const auto capacity = static_cast<std::size_t>(std::min<std::uint64_t>(size, read_limit));
    ReadBytes read{std::make_unique_for_overwrite<char[]>(capacity), 0};
    for (;;) {
        if (slot.left_at_deadline) {
            read.count = HALVERN_TRY(
                read_past_deadline(released, *state, slot, lent.fd(), read.buffer.get(), capacity));
            return read;
        }
        switch (HALVERN_TRY(wait_ready(*state, lent.fd(), POLLIN))) {
            case Readiness::Ready:
                read.count = HALVERN_TRY(
                    read_once(released, *state, lent.fd(), read.buffer.get(), capacity));
                return read;
            case Readiness::PastDeadline:
                read.count = HALVERN_TRY(read_past_deadline(released, *state, slot, lent.fd(),
                                                            read.buffer.get(), capacity));
                return read;
            case Readiness::Interrupted:
                if (!run_signal_handlers(released, *state)) {
                    return std::unexpected(handler_raised());
                }
                break;
        }
    }
}

// One write: all of `bytes`, or less when a signal came or the deadline passed after the first
// bytes went (the caller's loop then writes on, and the interpreter runs the handlers as the
// call returns). The pipe is written without blocking, so that a command that no longer reads
// holds the writer no longer than the launch lasts; past the deadline nothing more is taken,
// and a write that took nothing fails as a write to an ended command does.
std::expected<std::size_t, Failure> write_to_stdin(ReleasedLock& released,
                                                   const std::shared_ptr<ChildState>& state,
                                                   std::string_view bytes) {
    const auto operation = HALVERN_TRY(begin_operation(state));
    const auto lent = HALVERN_TRY(
        take_stream(state->stdin, "stdin is poisoned", "stdin is not piped or is closed"));
    const int flags = ::fcntl(lent.fd(), F_GETFL);
    if (flags == -1 || ::fcntl(lent.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return std::unexpected(io_failure(errno));
    }
    if (!bytes.empty() && !state->end_deadline.is_never() && state->end_deadline.has_passed()) {
        return std::unexpected(io_failure(EPIPE));
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = ::write(lent.fd(), bytes.data() + written, bytes.size() - written);
        if (count >= 0) {
            written += static_cast<std::size_t>(count);
            continue;
        }
        Readiness readiness = Readiness::Interrupted;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            readiness = HALVERN_TRY(wait_ready(*state, lent.fd(), POLLOUT));
        } else if (errno != EINTR) {
            if (written > 0) {
                return written;  // the next write meets the error
            }
            return std::unexpected(io_failure(errno));
        }
        if (readiness == Readiness::Ready) {
            continue;
        }
        if (written > 0) {
            return written;
        }
        if (readiness == Readiness::PastDeadline) {
            return std::unexpected(io_failure(EPIPE));
        }
        if (!run_signal_handlers(released, *state)) {
            return std::unexpected(handler_raised());
        }
    }
    return written;
}

std::expected<void, Failure> close_stdin_stream(const std::shared_ptr<ChildState>& state) {
    const auto operation = HALVERN_TRY(begin_operation(state));
    halvern_sys::UniqueFd closing;
    PoisonableMutex::Guard guard(state->stdin.mutex);
    if (guard.poisoned()) {
        return std::unexpected(stream_failure("stdin is poisoned"));
    }
    if (state->stdin.stream) {
        closing = std::move(state->stdin.stream);
    } else if (state->stdin.lent) {
        // A write holds the stream: it is closed as soon as that write gives it back, so the
        // command sees the end of its input without a second call.
        state->stdin.close_requested = true;
    }
    return {};
}

// The end of a raw wait status: an exit code for a normal exit (low 7 bits zero), none for a
// signal-style end.
ResultValue end_of(int raw_status) {
    if ((raw_status & 0x7f) == 0) {
        return (raw_status >> 8) & 0xff;
    }
    return std::nullopt;
}

// One status poll: the known end, or none while the command runs.
std::expected<std::optional<ResultValue>, Failure> poll(ChildState& state) {
    PoisonableMutex::Guard process(state.process_mutex);
    if (process.poisoned()) {
        return std::unexpected(process_failure("process is poisoned"));
    }
    {
        PoisonableMutex::Guard status(state.status_mutex);
        if (status.poisoned()) {
            return std::unexpected(process_failure("process status is poisoned"));
        }
        if (state.status.known) {
            return state.status.exit_code;
        }
    }
    const auto raw = HALVERN_TRY(state.child->try_wait(), failure_of(ErrorClass::Process));
    if (!raw) {
        return std::nullopt;
    }
    PoisonableMutex::Guard status(state.status_mutex);
    if (status.poisoned()) {
        return std::unexpected(process_failure("process status is poisoned"));
    }
    state.status = {true, end_of(*raw)};
    return state.status.exit_code;
}

std::expected<std::optional<ResultValue>, Failure> try_wait_once(
    const std::shared_ptr<ChildState>& state) {
    const auto operation = HALVERN_TRY(begin_operation(state));
    return poll(*state);
}

// Polls until the end is known, a poll fails or a signal handler raises. The command's time
// limit is the backend's: it reports an expired one as a failed poll.
std::expected<ResultValue, Failure> wait_for_end(ReleasedLock& released,
                                                 const std::shared_ptr<ChildState>& state) {
    const auto operation = HALVERN_TRY(begin_operation(state));
    for (;;) {
        const auto ended = HALVERN_TRY(poll(*state));
        if (ended) {
            return *ended;
        }
        std::this_thread::sleep_for(poll_interval);
        if (!run_signal_handlers(released, *state)) {
            return std::unexpected(handler_raised());
        }
    }
}

// Terminates the command unless its end is known; a known end, observed exit code included,
// stays as it is.
std::expected<void, Failure> terminate_child(ChildState& state) {
    PoisonableMutex::Guard process(state.process_mutex);
    if (process.poisoned()) {
        return std::unexpected(process_failure("process is poisoned"));
    }
    PoisonableMutex::Guard status(state.status_mutex);
    if (status.poisoned()) {
        return std::unexpected(process_failure("process status is poisoned"));
    }
    if (state.status.known) {
        return {};
    }
    HALVERN_TRY(state.child->kill(), failure_of(ErrorClass::Process));
    state.status = {true, std::nullopt};
    return {};
}

std::expected<void, Failure> kill_child(const std::shared_ptr<ChildState>& state) {
    const auto operation = HALVERN_TRY(begin_operation(state));
    return terminate_child(*state);
}

std::expected<std::uint32_t, Failure> child_id(const std::shared_ptr<ChildState>& state) {
    const auto operation = HALVERN_TRY(begin_operation(state));
    PoisonableMutex::Guard process(state->process_mutex);
    if (process.poisoned()) {
        return std::unexpected(process_failure("process is poisoned"));
    }
    return state->child->id();
}

// Refuses new operations, terminates the command, waits for the operations in flight (they see
// the end: a poll the recorded status, a read the end of its stream once the command is gone),
// then marks the object closed. A failed termination is reported after that all the same.
std::expected<void, Failure> close_state(ChildState& state) {
    {
        PoisonableMutex::Guard guard(state.lifecycle_mutex);
        if (guard.poisoned()) {
            return std::unexpected(process_failure("process lifecycle is poisoned"));
        }
        guard.wait(state.lifecycle_changed,
                   [&] { return state.lifecycle.closed || !state.lifecycle.closing; });
        if (state.lifecycle.closed) {
            return {};
        }
        state.lifecycle.closing = true;
    }
    auto terminated = terminate_child(state);
    {
        PoisonableMutex::Guard guard(state.lifecycle_mutex);
        if (guard.poisoned()) {
            return std::unexpected(process_failure("process lifecycle is poisoned"));
        }
        const std::size_t own = operations_running_handlers_here(state);
        guard.wait(state.lifecycle_changed, [&] { return state.lifecycle.active <= own; });
        state.lifecycle.closing = false;
        state.lifecycle.closed = true;
        state.lifecycle_changed.notify_all();
    }
    return terminated;
}

// Python side.

// Runs `work` on the object's state without the interpreter lock.
template <class Work>
auto on_state(PyObject* self, Work&& work) {
    std::shared_ptr<ChildState> state = value_of<ProcessObject>(self);
    return without_lock([&] { return std::forward<Work>(work)(state); });
}

// The same for an operation that runs the signal handlers: `work` is also given the released
// lock.
template <class Work>
auto on_state_interruptibly(PyObject* self, Work&& work) {
    std::shared_ptr<ChildState> state = value_of<ProcessObject>(self);
    return without_lock_interruptibly(
        [&](ReleasedLock& released) { return std::forward<Work>(work)(released, state); });
}

PyObject* new_process_result(ResultValue exit_code) {
    PyTypeObject* type = class_type(ClassId::ProcessResult);
    if (type == nullptr) {
        return nullptr;
    }
    return make_object<ResultValue>(type, exit_code);
}

PyObject* optional_result(const std::optional<ResultValue>& ended) {
    return ended ? new_process_result(*ended) : none();
}

PyObject* process_id_value(std::uint32_t id) {
    return PyLong_FromUnsignedLong(id);
}

PyObject* bool_value(bool value) {
    return PyBool_FromLong(value ? 1 : 0);
}

template <Stream stream>
std::expected<bool, Failure> present(const std::shared_ptr<ChildState>& state) {
    return stream_present(state, stream);
}

std::expected<void, Failure> close_shared(const std::shared_ptr<ChildState>& state) {
    return close_state(*state);
}

// Runs `operation` on the object's state without the interpreter lock, then gives its value
// to Python through `convert` (no value: None), or raises its failure.
template <auto operation, auto convert>
PyObject* run(PyObject* self) {
    auto result = on_state(self, [](const auto& state) { return operation(state); });
    if (!result) {
        return raise(result.error());
    }
    if constexpr (std::is_void_v<typename decltype(result)::value_type>) {
        return none();
    } else {
        return convert(*result);
    }
}

// A method without arguments built on `run`.
template <auto operation, auto convert = nullptr>
PyObject* state_method(PyObject* self, PyObject*) {
    return guarded([&] { return run<operation, convert>(self); });
}

PyObject* wait_method(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto ended = on_state_interruptibly(self, wait_for_end);
        if (!ended) {
            return raise_unless_handled(ended.error());
        }
        return new_process_result(*ended);
    });
}

template <Stream stream>
PyObject* read_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        constexpr const char* function = stream == Stream::Stdout ? "read_stdout" : "read_stderr";
        static const char* keywords[] = {"size", nullptr};
        const std::string format = std::string("O:") + function;
        PyObject* size_object = nullptr;
        if (PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords),
                                        &size_object) == 0) {
            return nullptr;
        }
        auto size = u64_argument(size_object, function, "size");
        if (!size) {
            return nullptr;
        }
        // Nothing asked, nothing to wait for: no check, and the interpreter lock stays held.
        if (*size == 0) {
            return PyBytes_FromStringAndSize(nullptr, 0);
        }
        auto read = on_state_interruptibly(self, [&](ReleasedLock& released, const auto& state) {
            return read_stream(released, state, stream, *size);
        });
        if (!read) {
            return raise_unless_handled(read.error());
        }
        return PyBytes_FromStringAndSize(read->buffer.get(), static_cast<Py_ssize_t>(read->count));
    });
}

PyObject* write_stdin_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"data", nullptr};
        PyObject* data_object = nullptr;
        if (PyArg_ParseTupleAndKeywords(args, kwargs, "O:write_stdin", const_cast<char**>(keywords),
                                        &data_object) == 0) {
            return nullptr;
        }
        ByteArgument data;
        if (!data.convert(data_object, "write_stdin", "data")) {
            return nullptr;
        }
        auto written = on_state_interruptibly(self, [&](ReleasedLock& released, const auto& state) {
            return write_to_stdin(released, state, data.bytes());
        });
        if (!written) {
            return raise_unless_handled(written.error());
        }
        return PyLong_FromSize_t(*written);
    });
}

PyObject* close_process(PyObject* self) {
    return run<close_shared, nullptr>(self);
}

PyMethodDef process_methods[] = {
    HALVERN_METHOD("id", (state_method<child_id, process_id_value>), METH_NOARGS,
                   "id($self)\n--\n\nReturns the native process identifier."),
    HALVERN_METHOD("has_stdin", (state_method<present<Stream::Stdin>, bool_value>), METH_NOARGS,
                   "has_stdin($self)\n--\n\nReturns whether stdin is connected to a pipe."),
    HALVERN_METHOD("has_stdout", (state_method<present<Stream::Stdout>, bool_value>), METH_NOARGS,
                   "has_stdout($self)\n--\n\nReturns whether stdout is connected to a pipe."),
    HALVERN_METHOD("has_stderr", (state_method<present<Stream::Stderr>, bool_value>), METH_NOARGS,
                   "has_stderr($self)\n--\n\nReturns whether stderr is connected to a pipe."),
    HALVERN_METHOD("read_stdout", read_method<Stream::Stdout>, METH_VARARGS | METH_KEYWORDS,
                   "read_stdout($self, size)\n--\n\nReads up to `size` bytes from stdout."),
    HALVERN_METHOD("read_stderr", read_method<Stream::Stderr>, METH_VARARGS | METH_KEYWORDS,
                   "read_stderr($self, size)\n--\n\nReads up to `size` bytes from stderr."),
    HALVERN_METHOD(
        "write_stdin", write_stdin_method, METH_VARARGS | METH_KEYWORDS,
        "write_stdin($self, data)\n--\n\nWrites bytes to stdin and returns the number written."),
    HALVERN_METHOD("close_stdin", state_method<close_stdin_stream>, METH_NOARGS,
                   "close_stdin($self)\n--\n\nCloses the stdin pipe."),
    HALVERN_METHOD(
        "try_wait", (state_method<try_wait_once, optional_result>), METH_NOARGS,
        "try_wait($self)\n--\n\nReturns the result without waiting, or `None` while running."),
    HALVERN_METHOD(
        "wait", wait_method, METH_NOARGS,
        "wait($self)\n--\n\nWaits until the process exits or its configured timeout fires."),
    HALVERN_METHOD("kill", state_method<kill_child>, METH_NOARGS,
                   "kill($self)\n--\n\nTerminates and confirms the complete sandbox boundary."),
    HALVERN_CLOSE_METHODS(close_process,
                          "close($self)\n--\n\nTerminates the process if needed and releases its "
                          "native streams."),
    HALVERN_METHOD("wait_for", wait_method, METH_NOARGS,
                   "wait_for($self)\n--\n\nCompatibility alias for `wait()`."),
    {},
};

PyType_Slot sandbox_process_slots[] = {
    {Py_tp_doc, const_cast<char*>("A launched sandbox process and its detached standard streams.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<ProcessObject>)},
    {Py_tp_methods, process_methods},
    {},
};

PyType_Spec sandbox_process{"halvern._halvern.SandboxProcess",
                            static_cast<int>(sizeof(Object<ProcessObject>)), 0,
                            no_constructor_flags, sandbox_process_slots};

PyObject* result_exit_code(PyObject* self, void*) {
    return guarded([&]() -> PyObject* {
        const ResultValue& exit_code = value_of<ResultValue>(self);
        return exit_code ? PyLong_FromLong(*exit_code) : none();
    });
}

PyGetSetDef process_result_getset[] = {
    {"exit_code", result_exit_code, nullptr,
     "The exit code, or `None` when the OS reports signal-style termination.", nullptr},
    {},
};

PyType_Slot process_result_slots[] = {
    {Py_tp_doc, const_cast<char*>("The result of a completed sandbox process.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<ResultValue>)},
    {Py_tp_getset, process_result_getset},
    {},
};

PyType_Spec process_result{"halvern._halvern.ProcessResult",
                           static_cast<int>(sizeof(Object<ResultValue>)), 0, no_constructor_flags,
                           process_result_slots};

}  // namespace

PyObject* new_sandbox_process(std::shared_ptr<ChildState> state) {
    PyTypeObject* type = class_type(ClassId::SandboxProcess);
    if (type == nullptr) {
        return nullptr;
    }
    return make_object<ProcessObject>(type, std::move(state));
}

PyType_Spec& sandbox_process_spec() {
    return sandbox_process;
}
PyType_Spec& process_result_spec() {
    return process_result;
}

}  // namespace halvern_python
