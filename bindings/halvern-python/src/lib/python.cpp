/*
 * Turns Python call arguments into C++ values and C++ values back into Python objects, for code
 * that holds the GIL. A failed conversion returns an empty optional, false or null and leaves a
 * Python exception set, so a caller checks the result and returns at once. Type errors share one
 * wording that names the function, the parameter and the type received. The optional variants wrap
 * the plain converters, and byte input is either borrowed from the caller's buffer or copied item
 * by item.
 */
#include "python.hpp"

#include <fmt/format.h>

namespace halvern_python {

namespace {

// The name of a type for messages; "object" if the interpreter cannot give it.
std::string type_name(PyTypeObject* type) {
    Ref name = Ref::steal(PyType_GetName(type));
    Py_ssize_t size = 0;
    const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "object";
    }
    // The text belongs to the string object that `name` owns, so it is copied before `name`
    // releases it.
    return std::string(utf8, static_cast<std::size_t>(size));
}

void type_error(PyObject* value, const char* function, const char* parameter,
                std::string_view expected) {
    // The message is complete before the error is set, because type_name clears the current error
    // when it fails.
    const std::string message = fmt::format("{}() argument '{}' must be {}, not {}", function,
                                            parameter, expected, type_name(Py_TYPE(value)));
    PyErr_SetString(PyExc_TypeError, message.c_str());
}

// None or absent is the empty optional; anything else goes through `convert`.
template <class Convert>
auto optional_argument(PyObject* value, Convert&& convert)
    -> std::optional<std::optional<typename decltype(convert(value))::value_type>> {
    using Value = typename decltype(convert(value))::value_type;
    if (value == nullptr || value == Py_None) {
        // The outer optional says whether conversion worked, the inner one whether a value was
        // given. None yields a filled outer holding an empty inner; a failed conversion yields an
        // empty outer, with the error set by `convert`.
        return std::optional<Value>();
    }
    auto converted = convert(value);
    if (!converted) {
        return std::nullopt;
    }
    return std::optional<Value>(std::move(*converted));
}

// Whether the `int` `value` is below zero, however large it is.
bool is_negative(PyObject* value) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    // On overflow the number reads -1 whichever side was passed, so the sign comes from
    // `overflow`: -2**70 gives -1 and counts as negative, 2**64 gives 1 and does not.
    return overflow < 0 || (overflow == 0 && number < 0);
}

constexpr const char* bytes_expected = "a bytes-like object or a sequence of int";

// A buffer format of one-byte items whose value is the byte itself: unsigned bytes or
// characters, in any byte order (which means nothing for one byte). None given is "B".
bool is_byte_format(const char* format) {
    if (format == nullptr) {
        return true;
    }
    std::string_view text(format);
    // At most one prefix is dropped: ">B" becomes "B" and passes, while "b" (signed) and "2B"
    // still fail the comparison.
    if (!text.empty() && std::string_view("@=<>!").find(text.front()) != std::string_view::npos) {
        text.remove_prefix(1);
    }
    return text == "B" || text == "c";
}

// Python's pathlib.Path, imported once and kept for the life of the process.
PyObject* path_class() {
    // Holds a strong reference that is never released; callers get it borrowed. A failed import or
    // lookup leaves it null with the error set, so the next call tries again.
    static PyObject* cached = nullptr;
    if (cached == nullptr) {
        Ref module = Ref::steal(PyImport_ImportModule("pathlib"));
        if (!module) {
            return nullptr;
        }
        cached = PyObject_GetAttrString(module.get(), "Path");
    }
    return cached;
}

}  // namespace

// True when the calling thread is Python's main thread, the one in which the interpreter runs
// signal handlers. Leaves no error set, whatever the answer.
bool runs_signal_handlers() {
    // threading.main_thread() follows the interpreter's own notion, after a fork as well.
    Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    Ref main = threading ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr))
                         : Ref();
    Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
    const unsigned long main_ident = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
    // One check covers the whole chain: after a failure the later steps are skipped, and an
    // `ident` that is not an int fails in the conversion to unsigned long.
    if (PyErr_Occurred() != nullptr) {
        // Unknown: the call runs no handlers, and a signal waits for it to end.
        PyErr_Clear();
        return false;
    }
    return main_ident == PyThread_get_thread_ident();
}

// Call it only from inside a catch block: the bare `throw` rethrows the exception being handled,
// and with none the process terminates. Being noexcept, it lets nothing escape into the
// interpreter's C code.
void set_error_from_current_exception() noexcept {
    try {
        // std::bad_alloc derives from std::exception, so its handler has to come first to give
        // MemoryError instead of SystemError.
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_SystemError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected internal failure in halvern._halvern");
    }
}

// Gives back null so that a method can return the result of this call directly.
PyObject* raise_borrowed(std::string_view kind) {
    const std::string message =
        fmt::format("Halvern {} is in use by an operation in progress", kind);
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    return nullptr;
}

std::optional<std::string> text_argument(PyObject* value, const char* function,
                                         const char* parameter) {
    if (!PyUnicode_Check(value)) {
        type_error(value, function, parameter, "str");
        return std::nullopt;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    // A str with a lone surrogate has no UTF-8 form; the interpreter's UnicodeEncodeError is left
    // as it is.
    if (utf8 == nullptr) {
        return std::nullopt;
    }
    // The explicit size keeps NUL characters inside the text.
    return std::string(utf8, static_cast<std::size_t>(size));
}

std::optional<std::optional<std::string>> optional_text_argument(PyObject* value,
                                                                 const char* function,
                                                                 const char* parameter) {
    return optional_argument(
        value, [&](PyObject* present) { return text_argument(present, function, parameter); });
}

std::optional<std::string> path_argument(PyObject* value, const char* function,
                                         const char* parameter) {
    // PyOS_FSPath alone would accept bytes as well; this check refuses them, with a message that
    // names the argument.
    if (!PyUnicode_Check(value) && !PyObject_HasAttrString(value, "__fspath__")) {
        type_error(value, function, parameter, "str or os.PathLike");
        return std::nullopt;
    }
    Ref text = Ref::steal(PyOS_FSPath(value));
    if (!text) {
        return std::nullopt;
    }
    // `__fspath__` may legally return bytes, which are refused too, so a path always goes through
    // the encoding below.
    if (!PyUnicode_Check(text.get())) {
        type_error(text.get(), function, parameter, "str or os.PathLike returning str");
        return std::nullopt;
    }
    // The filesystem encoding with surrogateescape: a path that came from bytes gets its bytes
    // back. A NUL is kept for the path checks to refuse with their own text.
    Ref bytes = Ref::steal(PyUnicode_EncodeFSDefault(text.get()));
    if (!bytes) {
        return std::nullopt;
    }
    char* data = nullptr;
    Py_ssize_t size = 0;
    // Asking for the size is what lets a NUL through: without it this call raises ValueError on an
    // embedded one.
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) {
        return std::nullopt;
    }
    return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::optional<std::string>> optional_path_argument(PyObject* value,
                                                                 const char* function,
                                                                 const char* parameter) {
    return optional_argument(
        value, [&](PyObject* present) { return path_argument(present, function, parameter); });
}

// Accepts int and its subclasses, so True passes as 1. Zero to 2**64 - 1 is in range.
std::optional<std::uint64_t> u64_argument(PyObject* value, const char* function,
                                          const char* parameter) {
    if (!PyLong_Check(value)) {
        type_error(value, function, parameter, "int");
        return std::nullopt;
    }
    const unsigned long long number = PyLong_AsUnsignedLongLong(value);
    // The failure value equals 2**64 - 1, a valid argument, so only a set error tells the two
    // apart.
    if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError) != 0) {
            // The interpreter's text ("can't convert negative int to unsigned") does not say
            // which argument it was.
            PyErr_Clear();
            const std::string message =
                fmt::format("{}() argument '{}' must {}", function, parameter,
                            is_negative(value) ? "not be negative" : "be less than 2**64");
            PyErr_SetString(PyExc_OverflowError, message.c_str());
        }
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(number);
}

std::optional<std::optional<std::uint64_t>> optional_u64_argument(PyObject* value,
                                                                  const char* function,
                                                                  const char* parameter) {
    return optional_argument(
        value, [&](PyObject* present) { return u64_argument(present, function, parameter); });
}

std::optional<std::vector<std::string>> text_sequence_argument(
    PyObject* value, const char* function, const char* parameter,
    const std::function<bool(std::size_t bytes)>& admit) {
    // A str is itself a sequence of str: without this check "ab" would be read as the two items
    // "a" and "b". Sets and plain iterators are not sequences and are refused as well.
    if (PyUnicode_Check(value) || PySequence_Check(value) == 0) {
        type_error(value, function, parameter, "a sequence of str");
        return std::nullopt;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(value));
    if (!iterator) {
        return std::nullopt;
    }
    std::vector<std::string> texts;
    for (std::size_t index = 0;; ++index) {
        Ref item = Ref::steal(PyIter_Next(iterator.get()));
        // Null means either the end of the items or an exception raised by the iterator; only the
        // error state distinguishes them.
        if (!item) {
            if (PyErr_Occurred() != nullptr) {
                return std::nullopt;
            }
            return texts;
        }
        if (!PyUnicode_Check(item.get())) {
            const std::string message =
                fmt::format("{}() argument '{}' must be a sequence of str, but item {} is {}",
                            function, parameter, index, type_name(Py_TYPE(item.get())));
            PyErr_SetString(PyExc_TypeError, message.c_str());
            return std::nullopt;
        }
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(item.get(), &size);
        // `admit` sees each item's UTF-8 size before the item is copied, so it can stop the loop
        // before more memory is taken. No error is set here when it refuses.
        if (utf8 == nullptr || (admit && !admit(static_cast<std::size_t>(size)))) {
            return std::nullopt;
        }
        texts.emplace_back(utf8, static_cast<std::size_t>(size));
    }
}

// Call once per object. Tries to borrow the memory first and falls back to reading items, so bytes
// are used in place while a list such as [104, 105] is copied. A str is refused before either.
bool ByteArgument::convert(PyObject* value, const char* function, const char* parameter) {
    if (PyUnicode_Check(value)) {
        type_error(value, function, parameter, bytes_expected);
        return false;
    }
    if (PyObject_CheckBuffer(value) != 0 && export_bytes(value)) {
        return true;
    }
    // export_bytes returns false both for an unsuitable buffer and for a real failure; only the
    // first may go on to be read as a sequence.
    if (PyErr_Occurred() != nullptr) {
        return false;
    }
    if (PySequence_Check(value) == 0) {
        type_error(value, function, parameter, bytes_expected);
        return false;
    }
    return copy_items(value, function, parameter);
}

// True with the bytes exported in place when `value` is a contiguous buffer of bytes; false
// with no error set when it is another buffer, to be read as a sequence.
bool ByteArgument::export_bytes(PyObject* value) {
    // Contiguity is part of the request, so an exporter with strides fails here. Writable access
    // is not requested, so read-only objects qualify. After a failure there is no view to release.
    if (PyObject_GetBuffer(value, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        // A strided view cannot be given as one piece of memory.
        if (PyErr_ExceptionMatches(PyExc_BufferError) != 0) {
            PyErr_Clear();
        }
        return false;
    }
    if (view_.itemsize != 1 || !is_byte_format(view_.format)) {
        // Released at once because `exported_` stays false and the destructor will not do it. An
        // array of 4-byte ints ends up here and is then read item by item.
        PyBuffer_Release(&view_);
        return false;
    }
    // From here the destructor owes the release. `bytes_` points into the exporter's memory and is
    // valid only until then.
    exported_ = true;
    bytes_ = {static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len)};
    return true;
}

// Each item an integer from 0 to 255, read by iteration so that no length is trusted.
bool ByteArgument::copy_items(PyObject* value, const char* function, const char* parameter) {
    Ref iterator = Ref::steal(PyObject_GetIter(value));
    if (!iterator) {
        return false;
    }
    for (std::size_t index = 0;; ++index) {
        Ref item = Ref::steal(PyIter_Next(iterator.get()));
        if (!item) {
            if (PyErr_Occurred() != nullptr) {
                return false;
            }
            // Set only after the last item, since growing `copy_` can move its storage and leave
            // an earlier view dangling.
            bytes_ = copy_;
            return true;
        }
        // Takes anything with `__index__`, not just int; a float such as 1.0 is refused rather
        // than truncated.
        if (PyIndex_Check(item.get()) == 0) {
            const std::string message =
                fmt::format("{}() argument '{}' must be {}, but item {} is {}", function, parameter,
                            bytes_expected, index, type_name(Py_TYPE(item.get())));
            PyErr_SetString(PyExc_TypeError, message.c_str());
            return false;
        }
        Ref number = Ref::steal(PyNumber_Index(item.get()));
        if (!number) {
            return false;
        }
        int overflow = 0;
        const long byte = PyLong_AsLongAndOverflow(number.get(), &overflow);
        if (byte == -1 && PyErr_Occurred() != nullptr) {
            return false;
        }
        // An int too large for long comes back as -1 with `overflow` set and no exception, so it
        // passes the check above and gets the same ValueError as 256 or -1.
        if (overflow != 0 || byte < 0 || byte > 255) {
            const std::string message = fmt::format(
                "{}() argument '{}' item {} is not in range(0, 256)", function, parameter, index);
            PyErr_SetString(PyExc_ValueError, message.c_str());
            return false;
        }
        copy_.push_back(static_cast<char>(byte));
    }
}

// Ends the borrow, which for a bytearray also lifts the ban on resizing it. Needs the GIL, so the
// object must not outlive the caller's hold on it.
ByteArgument::~ByteArgument() {
    if (exported_) {
        PyBuffer_Release(&view_);
    }
}

bool instance_argument(PyObject* value, PyTypeObject* type, const char* function,
                       const char* parameter) {
    // An exact match: instances of subclasses are refused.
    if (Py_TYPE(value) == type) {
        return true;
    }
    type_error(value, function, parameter, type_name(type));
    return false;
}

bool optional_instance_argument(PyObject* value, PyTypeObject* type, const char* function,
                                const char* parameter) {
    if (value == nullptr || value == Py_None || Py_TYPE(value) == type) {
        return true;
    }
    type_error(value, function, parameter, type_name(type) + " or None");
    return false;
}

// Invalid UTF-8 does not fail: the offending bytes become U+FFFD, so the result may not encode
// back to the same bytes.
PyObject* new_text(std::string_view utf8) {
    return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
}

// The counterpart of the encoding in path_argument: undecodable bytes are kept as surrogates
// instead of being replaced, so a path survives the round trip.
PyObject* new_fs_text(std::string_view bytes) {
    return PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
}

PyObject* new_path(std::string_view bytes) {
    PyObject* path = path_class();
    if (path == nullptr) {
        return nullptr;
    }
    Ref text = Ref::steal(new_fs_text(bytes));
    if (!text) {
        return nullptr;
    }
    // The trailing null ends the argument list. `path` is borrowed from the cache and must not be
    // released here.
    return PyObject_CallFunctionObjArgs(path, text.get(), nullptr);
}

PyObject* new_u64(std::uint64_t value) {
    return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value));
}

// Zero is a value of its own and gives the int 0; only an empty optional goes to none().
PyObject* new_optional_u64(const std::optional<std::uint64_t>& value) {
    return value ? new_u64(*value) : none();
}

}  // namespace halvern_python
