#pragma once

// The classes of the module, in registration order, and where each one's type comes from.

#include <cstddef>

#include "python.hpp"

namespace halvern_python {

enum class ClassId : std::size_t {
    Halvern,
    RuntimeContext,
    SandboxProcess,
    ProcessResult,
    WindowsSetup,
    PermissionRequest,
    LocalIpcEndpoint,
    GrantId,
    GrantPageCursor,
    GrantSummary,
    GrantPage,
    RevokeResult,
    PermissionGrant,
    PermissionApprover,
    PermissionStore,
};
inline constexpr std::size_t class_count = 15;

// The type of a class, created once per process on first use and shared by every module object;
// null with the error set when the interpreter refuses it. Borrowed.
PyTypeObject* class_type(ClassId id);
const char* class_name(ClassId id);

// Each class's type description (its PyType_Spec), defined next to its methods.
PyType_Spec& halvern_spec();
PyType_Spec& runtime_context_spec();
PyType_Spec& sandbox_process_spec();
PyType_Spec& process_result_spec();
PyType_Spec& windows_setup_spec();
PyType_Spec& permission_request_spec();
PyType_Spec& local_ipc_endpoint_spec();
PyType_Spec& grant_id_spec();
PyType_Spec& grant_page_cursor_spec();
PyType_Spec& grant_summary_spec();
PyType_Spec& grant_page_spec();
PyType_Spec& revoke_result_spec();
PyType_Spec& permission_grant_spec();
PyType_Spec& permission_approver_spec();
PyType_Spec& permission_store_spec();

// Flags shared by every class: no subclassing, no instance dictionary (no class declares one).
inline constexpr unsigned int class_flags = Py_TPFLAGS_DEFAULT;
inline constexpr unsigned int no_constructor_flags =
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// The operations named in the module's docstrings; a method table ends with {}.
#define HALVERN_METHOD(name, function, flags, doc) \
    { name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)), flags, doc }

// `__enter__` and `__exit__`, shared by every closeable class. `__exit__` calls `close`.
PyObject* enter_self(PyObject* self, PyObject* ignored);
bool exit_arguments(PyObject* args, PyObject* kwargs);

// `close` and `__exit__` of a closeable class, both built on its `Close`, which returns None or
// null with the error set. `__exit__` returns False, so an exception of the block propagates.
template <PyObject* (*Close)(PyObject*)>
PyObject* close_method(PyObject* self, PyObject*) {
    return guarded([self] { return Close(self); });
}

template <PyObject* (*Close)(PyObject*)>
PyObject* exit_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        if (!exit_arguments(args, kwargs)) {
            return nullptr;
        }
        Ref closed = Ref::steal(Close(self));
        return closed ? Py_NewRef(Py_False) : nullptr;
    });
}

// The three entries of a closeable class's method table.
#define HALVERN_CLOSE_METHODS(close, doc)                                                 \
    HALVERN_METHOD("close", close_method<close>, METH_NOARGS, doc),                       \
        HALVERN_METHOD("__enter__", enter_self, METH_NOARGS, "__enter__($self)\n--\n\n"), \
        HALVERN_METHOD("__exit__", exit_method<close>, METH_VARARGS | METH_KEYWORDS,      \
                       "__exit__($self, _ty, _value, _traceback)\n--\n\n")

}  // namespace halvern_python
