// RuntimeContext: the runtime paths a host hands to the runtime and permission operations.

#include "runtime_context.hpp"

#include "classes.hpp"
#include "errors.hpp"
#include "native_resources.hpp"

namespace halvern_python {

namespace {

// Both arguments are converted before anything is resolved, and the object is allocated last, so
// every earlier failure returns with no Python object to undo.
PyObject* runtime_context_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"current_directory", "minimal_path", nullptr};
        PyObject* current = nullptr;
        PyObject* minimal = nullptr;
        // Both parameters follow the `|`, so an omitted one leaves its pointer null, and that null
        // is what the conversion below receives.
        if (PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:RuntimeContext",
                                        const_cast<char**>(keywords), &current, &minimal) == 0) {
            return nullptr;
        }
        // The result has two layers: an empty outer optional means the conversion failed with the
        // Python error pending, an empty inner one means that no path was given.
        auto current_path = optional_path_argument(current, "RuntimeContext", "current_directory");
        if (!current_path) {
            return nullptr;
        }
        auto minimal_path = optional_path_argument(minimal, "RuntimeContext", "minimal_path");
        if (!minimal_path) {
            return nullptr;
        }
        // The process's directory is asked for only when the host gave none, so a host that names
        // its own directory does not depend on the process having a readable one.
        if (!*current_path) {
            *current_path = current_directory();
            if (!*current_path) {
                return raise(ErrorClass::Configuration, "cannot determine current directory");
            }
        }
        // The process's own directory passes through the same conversion as a supplied one, so the
        // stored value comes from absolute_path in either case.
        auto absolute_current = absolute_path(std::move(**current_path), "current_directory");
        if (!absolute_current) {
            return raise(absolute_current.error());
        }
        RuntimeContextValue value{std::move(*absolute_current), std::nullopt};
        if (*minimal_path) {
            auto absolute_minimal = absolute_path(std::move(**minimal_path), "minimal_path");
            if (!absolute_minimal) {
                return raise(absolute_minimal.error());
            }
            value.minimal_path = std::move(*absolute_minimal);
        }
        // Nothing changes the value after this point: the type has getters only, so the paths need
        // no borrow count or close check.
        return make_object<RuntimeContextValue>(type, std::move(value));
    });
}

PyObject* get_current_directory(PyObject* self, void*) {
    return guarded(
        [self] { return new_path(value_of<RuntimeContextValue>(self).current_directory); });
}

// An absent minimal path reads as None, not as the fallback that the runtime operations choose
// later.
PyObject* get_minimal_path(PyObject* self, void*) {
    return guarded([self] {
        const auto& minimal = value_of<RuntimeContextValue>(self).minimal_path;
        return minimal ? new_path(*minimal) : none();
    });
}

// The null setters make both attributes read-only: assigning to one raises AttributeError.
PyGetSetDef runtime_context_getset[] = {
    {"current_directory", get_current_directory, nullptr, "Absolute process current directory.",
     nullptr},
    {"minimal_path", get_minimal_path, nullptr,
     "Optional absolute replacement for the platform minimal path.", nullptr},
    {},
};

PyType_Slot runtime_context_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("RuntimeContext(current_directory=None, minimal_path=None)\n--\n\n"
                       "Runtime paths deliberately supplied by the host application.")},
    {Py_tp_new, reinterpret_cast<void*>(runtime_context_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<RuntimeContextValue>)},
    {Py_tp_getset, runtime_context_getset},
    {},
};

// The instance size must be that of the whole Object wrapper, because make_object builds the value
// inside the storage that is allocated from this spec.
PyType_Spec runtime_context{"halvern._halvern.RuntimeContext",
                            static_cast<int>(sizeof(Object<RuntimeContextValue>)), 0, class_flags,
                            runtime_context_slots};

}  // namespace

PyType_Spec& runtime_context_spec() {
    return runtime_context;
}

// The object's type is not checked here, and the reference is valid only while the caller keeps
// the object alive.
const RuntimeContextValue& runtime_context_value(PyObject* object) {
    return value_of<RuntimeContextValue>(object);
}

}  // namespace halvern_python
