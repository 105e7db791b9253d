/*
 * Maps internal error kinds to Python exception classes and sets or reads the pending Python
 * error. One constant table describes each class, and a parallel array caches the created type
 * objects; both are indexed by the numeric value of the enum. Raising looks the type up through
 * the cache, which creates it and its bases on demand. Failures gathered without the interpreter
 * lock stay plain values until a caller raises them with the lock held.
 */
#include "errors.hpp"

#include <fmt/format.h>

#include <array>

namespace halvern_python {

namespace {

// One row of the table. The strings are literals, so the pointers stay valid for the whole
// process.
struct ErrorClassSpec {
    const char* name;
    const char* qualified_name;
    // Must name a class with a lower index than this row. That is what ends the recursion in
    // error_type.
    std::optional<ErrorClass> base;  // none: the built-in Exception
    const char* doc;
};

// Expands to two initializers, the bare name and the dotted one: "HalvernError" and
// "halvern._halvern.HalvernError". It relies on adjacent literals being joined, so the argument
// has to be a string literal.
#define HALVERN_ERROR(name) name, "halvern._halvern." name

// Rows must stand in the order of ErrorClass, because lookups index by its value:
// ErrorClass::Store is 5, which is the sixth row, HalvernStoreError. A row inserted in the wrong
// place would still compile and would raise the wrong class. A missing row would leave null names
// at the end, so a new class needs its enumerator, its row and a higher error_class_count
// together.
const std::array<ErrorClassSpec, error_class_count> specs{{
    {HALVERN_ERROR("HalvernError"), std::nullopt, "Base class for errors raised by Halvern."},
    {HALVERN_ERROR("HalvernConfigurationError"), ErrorClass::Halvern,
     "The TOML configuration or runtime context is invalid."},
    {HALVERN_ERROR("HalvernInitializationError"), ErrorClass::Halvern,
     "The native Halvern backend could not be initialized."},
    {HALVERN_ERROR("HalvernLaunchError"), ErrorClass::Halvern,
     "The native sandbox process could not be launched."},
    {HALVERN_ERROR("HalvernPermissionError"), ErrorClass::Halvern,
     "The trusted preflight grant was missing, invalid, expired, or insufficient."},
    {HALVERN_ERROR("HalvernStoreError"), ErrorClass::Permission,
     "The host-owned permission store could not complete the requested operation."},
    {HALVERN_ERROR("HalvernStorePathError"), ErrorClass::Store,
     "The persistent permission store path is invalid."},
    {HALVERN_ERROR("HalvernGrantNotFoundError"), ErrorClass::Store,
     "The requested persistent permission grant was not found."},
    {HALVERN_ERROR("HalvernListingSnapshotExpiredError"), ErrorClass::Store,
     "The permission listing changed before the next page was requested."},
    {HALVERN_ERROR("HalvernInvalidGrantIdError"), ErrorClass::Store,
     "The persistent permission grant ID is invalid."},
    {HALVERN_ERROR("HalvernInvalidCursorError"), ErrorClass::Store,
     "The persistent permission listing cursor is invalid."},
    {HALVERN_ERROR("HalvernInvalidPageSizeError"), ErrorClass::Store,
     "The persistent permission page size is invalid."},
    {HALVERN_ERROR("HalvernStoreLockedError"), ErrorClass::Store,
     "The persistent permission store lock could not be acquired."},
    {HALVERN_ERROR("HalvernStoreReadError"), ErrorClass::Store,
     "The persistent permission store could not be read."},
    {HALVERN_ERROR("HalvernStoreWriteError"), ErrorClass::Store,
     "The persistent permission store could not be written."},
    {HALVERN_ERROR("HalvernStoreFormatError"), ErrorClass::Store,
     "The persistent permission store has an invalid format."},
    {HALVERN_ERROR("HalvernProcessError"), ErrorClass::Halvern,
     "A sandbox process lifecycle operation failed."},
    {HALVERN_ERROR("HalvernStreamError"), ErrorClass::Halvern,
     "A sandbox standard stream operation failed."},
    {HALVERN_ERROR("HalvernWindowsSetupError"), ErrorClass::Halvern,
     "Windows setup provisioning or verification failed."},
    {HALVERN_ERROR("UnsupportedPlatformError"), ErrorClass::Halvern,
     "The requested Halvern operation is unavailable on this platform."},
}};

#undef HALVERN_ERROR

// Created under the interpreter lock, so each is made once; kept until the process ends, since
// every module object of the process shares them.
std::array<PyObject*, error_class_count> types{};

}  // namespace

const char* error_class_name(ErrorClass error_class) {
    return specs[static_cast<std::size_t>(error_class)].name;
}

// Creates the missing ancestors by recursion. A first request for StoreRead asks for Store, which
// asks for Permission, which asks for Halvern, whose row has no base and so derives from
// Exception; the four types are then cached from Halvern down to StoreRead. Must be called with
// the interpreter lock held, which also guards the cache.
PyObject* error_type(ErrorClass error_class) {
    const auto index = static_cast<std::size_t>(error_class);
    if (types[index] != nullptr) {
        return types[index];
    }
    const ErrorClassSpec& spec = specs[index];
    PyObject* base = PyExc_Exception;
    if (spec.base) {
        base = error_type(*spec.base);
        if (base == nullptr) {
            return nullptr;
        }
    }
    // A failed creation stores null, which reads as not created yet, so a later call tries again.
    // The reference returned by Python stays in the cache and is not released here.
    types[index] = PyErr_NewExceptionWithDoc(spec.qualified_name, spec.doc, base, nullptr);
    return types[index];
}

// Returns null on each path with some Python error pending: the requested one, or the error from
// creating the type or the text. A caller can therefore return the result directly from a method.
PyObject* raise(ErrorClass error_class, std::string_view message) {
    PyObject* type = error_type(error_class);
    if (type == nullptr) {
        return nullptr;
    }
    // Display texts are UTF-8 already (paths go through the lossy or quoted forms); "replace"
    // keeps a stray byte from turning the error into a decoding error.
    Ref text = Ref::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) {
        return nullptr;
    }
    // Python takes its own references to the type and the text, so the local Ref may drop its own
    // on return.
    PyErr_SetObject(type, text.get());
    return nullptr;
}

// Chooses the narrowest exception class for a store error and keeps its message unchanged. It
// touches no Python object, so it can run without the interpreter lock.
Failure store_failure(const halvern_permissions::StoreError& error) {
    using Kind = halvern_permissions::StoreError::Kind;
    // The general store class is also the result for a kind that no case below names.
    ErrorClass error_class = ErrorClass::Store;
    switch (error.kind()) {
        case Kind::RelativePath:
            error_class = ErrorClass::StorePath;
            break;
        case Kind::Read:
            error_class = ErrorClass::StoreRead;
            break;
        case Kind::Format:
            error_class = ErrorClass::StoreFormat;
            break;
        // These kinds have no exception class of their own, so Python code tells them apart by the
        // message alone.
        case Kind::UnsupportedSchema:
        case Kind::LockPoisoned:
        case Kind::GrantMismatch:
        case Kind::NotPersistent:
            error_class = ErrorClass::Store;
            break;
        case Kind::Write:
            error_class = ErrorClass::StoreWrite;
            break;
        case Kind::InvalidGrantId:
            error_class = ErrorClass::InvalidGrantId;
            break;
        case Kind::NotFound:
            error_class = ErrorClass::GrantNotFound;
            break;
        case Kind::SnapshotExpired:
            error_class = ErrorClass::ListingSnapshotExpired;
            break;
        case Kind::InvalidPageSize:
            error_class = ErrorClass::InvalidPageSize;
            break;
        case Kind::InvalidCursor:
            error_class = ErrorClass::InvalidCursor;
            break;
        case Kind::Lock:
            error_class = ErrorClass::StoreLocked;
            break;
    }
    return {error_class, error.message()};
}

PyObject* raise_closed_permission(std::string_view kind) {
    return raise(ErrorClass::Permission, fmt::format("Halvern {} is closed", kind));
}

// Builds the text from the type and the value separately, each with its own fallback, so a broken
// `__str__` still leaves the type name. A pending ValueError("bad") gives "ValueError: bad"; if
// its str() fails, the result is "ValueError: <exception str() failed>".
std::string take_python_error_text() {
    PyObject* raw_type = nullptr;
    PyObject* raw_value = nullptr;
    PyObject* raw_traceback = nullptr;
    // Takes ownership of the three objects and clears the error indicator, so the Python calls
    // below start without a pending error.
    PyErr_Fetch(&raw_type, &raw_value, &raw_traceback);
    // A fetched value may be missing or be only the constructor argument. Normalizing makes it an
    // instance of the type, so that str() gives the exception's own text. It can replace all three
    // pointers, so the Refs take ownership only afterwards.
    PyErr_NormalizeException(&raw_type, &raw_value, &raw_traceback);
    Ref type = Ref::steal(raw_type);
    Ref value = Ref::steal(raw_value);
    Ref traceback = Ref::steal(raw_traceback);

    std::string text = "<unknown exception>";
    if (type && PyType_Check(type.get())) {
        Ref name = Ref::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type.get())));
        Py_ssize_t size = 0;
        const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
        if (utf8 != nullptr) {
            text.assign(utf8, static_cast<std::size_t>(size));
        }
        // A failed name lookup leaves a new error pending, which has to go before str() runs
        // arbitrary Python code below.
        PyErr_Clear();
    }
    text += ": ";
    Ref shown = value ? Ref::steal(PyObject_Str(value.get())) : Ref();
    Py_ssize_t size = 0;
    const char* utf8 = shown ? PyUnicode_AsUTF8AndSize(shown.get(), &size) : nullptr;
    if (utf8 != nullptr) {
        text.append(utf8, static_cast<std::size_t>(size));
    } else {
        text += "<exception str() failed>";
    }
    // Drops an error raised by str() or by the UTF-8 conversion, so the function returns with
    // nothing pending.
    PyErr_Clear();
    return text;
}

}  // namespace halvern_python
