#pragma once

// Thin helpers over the interpreter's stable C interface: owned references, the interpreter lock
// released for a scope, the catch-all at every entry, object storage and argument conversion.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvern_python {

// One owned reference, released when the holder goes.
class Ref {
  public:
    Ref() = default;
    static Ref steal(PyObject* object) { return Ref(object); }
    static Ref borrow(PyObject* object) {
        Py_XINCREF(object);
        return Ref(object);
    }
    Ref(Ref&& other) noexcept : object_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref(std::move(other)).swap(*this);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const { return object_; }
    PyObject* release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }
    void swap(Ref& other) noexcept { std::swap(object_, other.object_); }

  private:
    explicit Ref(PyObject* object) : object_(object) {}
    PyObject* object_ = nullptr;
};

// Whether the calling thread is the one that runs Python's signal handlers: the main thread.
// Called with the interpreter lock held.
bool runs_signal_handlers();

// Releases the interpreter lock for its scope and takes it back at the end, also when an
// exception leaves the scope, so the entry's catch-all always runs with the lock held.
class ReleasedLock {
  public:
    // `handles_signals`: whether run_signal_handlers takes the lock back at all.
    explicit ReleasedLock(bool handles_signals = false)
        : handles_signals_(handles_signals), state_(PyEval_SaveThread()) {}
    ~ReleasedLock() { PyEval_RestoreThread(state_); }
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

    // Takes the lock back for the Python signal handlers only, as the interpreter's own blocking
    // calls do after EINTR: without it Ctrl-C would wait for the command. False when a handler
    // raised; its exception then stays pending for the entry to return. Only the main thread
    // runs handlers, so another does nothing here: it never competes for the lock in vain, and
    // never takes it back while the interpreter shuts down, which would end the thread midway.
    bool run_signal_handlers() {
        if (!handles_signals_) {
            return true;
        }
        PyEval_RestoreThread(state_);
        const bool carried_on = PyErr_CheckSignals() == 0;
        state_ = PyEval_SaveThread();
        return carried_on;
    }

  private:
    bool handles_signals_;
    PyThreadState* state_;
};

template <class Work>
auto without_lock(Work&& work) {
    ReleasedLock released;
    return std::forward<Work>(work)();
}

// The same for work that runs the signal handlers between its blocking steps: it is given the
// released lock.
template <class Work>
auto without_lock_interruptibly(Work&& work) {
    ReleasedLock released(runs_signal_handlers());
    return std::forward<Work>(work)(released);
}

// Sets the Python error for a C++ exception that reached an entry point: memory exhaustion is
// MemoryError, anything else SystemError, so no exception ever crosses into the interpreter.
void set_error_from_current_exception() noexcept;

// Runs one entry point's body; returns what it returns, or `failure` with the error set.
template <class Result, class Body>
Result guarded(Result failure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        set_error_from_current_exception();
        return failure;
    }
}

template <class Body>
PyObject* guarded(Body&& body) noexcept {
    return guarded(static_cast<PyObject*>(nullptr), std::forward<Body>(body));
}

// A Python object holding one C++ value, constructed in place after allocation. No instance
// holds Python references, so no type needs garbage-collection support.
template <class T>
struct Object {
    PyObject ob_base;
    T value;
};

template <class T>
T& value_of(PyObject* self) {
    return reinterpret_cast<Object<T>*>(self)->value;
}

// A new instance of `type` holding a T built in place from `args`, or null with the error set.
template <class T, class... Args>
PyObject* make_object(PyTypeObject* type, Args&&... args) {
    PyObject* self = PyType_GenericAlloc(type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    try {
        new (&reinterpret_cast<Object<T>*>(self)->value) T(std::forward<Args>(args)...);
    } catch (...) {
        // The value was never built: free the storage without running its destructor.
        auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
        free(self);
        Py_DECREF(reinterpret_cast<PyObject*>(type));
        throw;
    }
    return self;
}

// The tp_dealloc of every class: the value is destroyed, the storage freed, and the reference
// that each instance of a heap type holds on its type released.
template <class T>
void dealloc_object(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    value_of<T>(self).~T();
    auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// Counts the operations that use an object while the interpreter lock is released, so that a
// `close` from another thread meanwhile is refused instead of pulling the value away.
class BorrowCount {
  public:
    bool in_use() const { return count_.load() != 0; }
    void acquire() { count_.fetch_add(1); }
    void release() { count_.fetch_sub(1); }

  private:
    std::atomic<std::size_t> count_{0};
};

class Borrow {
  public:
    explicit Borrow(BorrowCount& count) : count_(&count) { count_->acquire(); }
    Borrow(Borrow&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow() {
        if (count_ != nullptr) {
            count_->release();
        }
    }

  private:
    BorrowCount* count_;
};

// The RuntimeError of a `close` while an operation uses the object.
PyObject* raise_borrowed(std::string_view kind);

// Argument conversion. Each returns nothing with a TypeError naming the parameter (or the
// interpreter's own error) pending.

// `str`, as UTF-8. NUL characters are kept: the core's validators judge them.
std::optional<std::string> text_argument(PyObject* value, const char* function,
                                         const char* parameter);
// `str` or None.
std::optional<std::optional<std::string>> optional_text_argument(PyObject* value,
                                                                 const char* function,
                                                                 const char* parameter);
// `str` or path-like giving `str` (os.fspath), encoded with the filesystem encoding.
std::optional<std::string> path_argument(PyObject* value, const char* function,
                                         const char* parameter);
std::optional<std::optional<std::string>> optional_path_argument(PyObject* value,
                                                                 const char* function,
                                                                 const char* parameter);
// A non-negative `int` that fits 64 bits: a negative one or a too large one is OverflowError
// naming the parameter.
std::optional<std::uint64_t> u64_argument(PyObject* value, const char* function,
                                          const char* parameter);
std::optional<std::optional<std::uint64_t>> optional_u64_argument(PyObject* value,
                                                                  const char* function,
                                                                  const char* parameter);
// A sequence of `str` (a list or a tuple, say), never a `str` itself, as UTF-8 texts in order.
// Read by iteration: a `__len__` that lies neither sizes memory nor cuts the items short.
// `admit`, when given, is shown each item's size in bytes before the item is copied; it stops the
// reading by returning false with the Python error set.
std::optional<std::vector<std::string>> text_sequence_argument(
    PyObject* value, const char* function, const char* parameter,
    const std::function<bool(std::size_t bytes)>& admit = {});

// Bytes to write: a contiguous buffer of bytes (format "B" or "c"), read in place, or another
// sequence of integers 0 to 255, copied; a `str` is refused, since its encoding would be a
// guess. Any other buffer is a sequence as well: the raw memory of an array of 32-bit integers
// is not the bytes its items name. The bytes stay valid, and the buffer exported, for the
// holder's life; create and release it with the interpreter lock held.
class ByteArgument {
  public:
    ByteArgument() = default;
    ByteArgument(const ByteArgument&) = delete;
    ByteArgument& operator=(const ByteArgument&) = delete;
    ~ByteArgument();

    // Takes `value`; false with the error set when it is refused. Called once.
    bool convert(PyObject* value, const char* function, const char* parameter);
    // Read without the interpreter lock: the exporter or the copy keeps the bytes in place.
    std::string_view bytes() const { return bytes_; }

  private:
    bool export_bytes(PyObject* value);
    bool copy_items(PyObject* value, const char* function, const char* parameter);

    // Exported in place: the exporter's view stays where it was filled in.
    Py_buffer view_{};
    bool exported_ = false;
    std::string copy_;  // the bytes of a sequence that is not a buffer of bytes
    std::string_view bytes_;
};

// An instance of `type` exactly (the classes cannot be subclassed).
bool instance_argument(PyObject* value, PyTypeObject* type, const char* function,
                       const char* parameter);
// `value` is None or an instance of `type`.
bool optional_instance_argument(PyObject* value, PyTypeObject* type, const char* function,
                                const char* parameter);

// Result conversion.
PyObject* new_text(std::string_view utf8);
// Bytes of a path, decoded with the filesystem encoding.
PyObject* new_fs_text(std::string_view bytes);
// A new pathlib.Path of the path's bytes; the class is imported once per process.
PyObject* new_path(std::string_view bytes);
PyObject* new_u64(std::uint64_t value);
PyObject* new_optional_u64(const std::optional<std::uint64_t>& value);
inline PyObject* none() {
    return Py_NewRef(Py_None);
}

}  // namespace halvern_python
