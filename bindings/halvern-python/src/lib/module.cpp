// The module `halvern._halvern`: its definition, the one execution step that registers the
// classes, `native_target` and the exceptions, and the class WindowsSetup.

#include <array>

#include "classes.hpp"
#include "errors.hpp"
#include "native_resources.hpp"
#include "python.hpp"

namespace halvern_python {

namespace {

// Holds a function instead of the spec itself, so the table does not depend on the order in which
// other files' static objects are initialised; the spec is fetched when the type is first created.
struct ClassEntry {
    const char* name;
    PyType_Spec& (*spec)();
};

// The position of an entry is the numeric value of its `ClassId`, because `class_type` and
// `class_name` index by it. Reordering one without the other would give a class the wrong name and
// layout. Too few entries would still compile and leave null pointers at the end.
const std::array<ClassEntry, class_count> class_entries{{
    {"Halvern", halvern_spec},
    {"RuntimeContext", runtime_context_spec},
    {"SandboxProcess", sandbox_process_spec},
    {"ProcessResult", process_result_spec},
    {"WindowsSetup", windows_setup_spec},
    {"PermissionRequest", permission_request_spec},
    {"LocalIpcEndpoint", local_ipc_endpoint_spec},
    {"GrantId", grant_id_spec},
    {"GrantPageCursor", grant_page_cursor_spec},
    {"GrantSummary", grant_summary_spec},
    {"GrantPage", grant_page_spec},
    {"RevokeResult", revoke_result_spec},
    {"PermissionGrant", permission_grant_spec},
    {"PermissionApprover", permission_approver_spec},
    {"PermissionStore", permission_store_spec},
}};

// Created under the interpreter lock and kept until the process ends: every module object of
// the process registers these same objects.
std::array<PyObject*, class_count> class_types{};

PyObject* native_target_function(PyObject*, PyObject*) {
    return guarded([] { return new_text(native_target); });
}

// Not attached to the module definition: `exec_module` builds the function from element 0 itself,
// so that the name also enters `__all__`.
PyMethodDef module_functions[] = {
    HALVERN_METHOD("native_target", native_target_function, METH_NOARGS, "native_target()\n--\n\n"),
    {},
};

PyObject* windows_is_supported(PyObject*, PyObject*) {
    return Py_NewRef(Py_False);
}

// Shared by `install`, `status`, `verify` and `uninstall`, so each of them raises the same
// exception here, whatever its docstring describes.
PyObject* windows_unavailable(PyObject*, PyObject*) {
    return raise(ErrorClass::UnsupportedPlatform, "Windows setup is available only on Windows");
}

PyMethodDef windows_setup_methods[] = {
    HALVERN_METHOD("is_supported", windows_is_supported, METH_NOARGS | METH_STATIC,
                   "is_supported()\n--\n\nReturns whether this interpreter runs on Windows."),
    HALVERN_METHOD("install", windows_unavailable, METH_NOARGS | METH_STATIC,
                   "install()\n--\n\nInstalls or reconciles the owner-scoped Windows boundary."),
    HALVERN_METHOD(
        "status", windows_unavailable, METH_NOARGS | METH_STATIC,
        "status()\n--\n\nReturns `\"missing\"`, `\"stale\"`, or `\"ready\"` without provisioning."),
    HALVERN_METHOD("verify", windows_unavailable, METH_NOARGS | METH_STATIC,
                   "verify()\n--\n\nVerifies the complete owner-scoped Windows setup."),
    HALVERN_METHOD("uninstall", windows_unavailable, METH_NOARGS | METH_STATIC,
                   "uninstall()\n--\n\nRemoves the owner-scoped Windows boundary."),
    {},
};

PyType_Slot windows_setup_slots[] = {
    {Py_tp_doc, const_cast<char*>("Explicit Windows setup operations, matching the JVM binding.")},
    {Py_tp_methods, windows_setup_methods},
    {},
};

// A size of 0 inherits the base object's size: the class holds no data and its methods are static,
// so no instance is needed.
PyType_Spec windows_setup{"halvern._halvern.WindowsSetup", 0, 0, no_constructor_flags,
                          windows_setup_slots};

// Adds `value` under `name` and appends the name to `__all__`.
bool register_name(PyObject* module, PyObject* all, const char* name, PyObject* value) {
    // A null `value` means its creation failed with an exception set, so callers can pass a result
    // on unchecked. The module takes its own reference; the caller's stays with the caller.
    if (value == nullptr || PyModule_AddObjectRef(module, name, value) != 0) {
        return false;
    }
    Ref text = Ref::steal(PyUnicode_FromString(name));
    return text && PyList_Append(all, text.get()) == 0;
}

// Returns 0, or -1 with an exception set, which makes the import fail. The list is put into the
// module while still empty; later appends show up in `__all__` because both are the same object.
int exec_module(PyObject* module) {
    return guarded(-1, [module] {
        Ref all = Ref::steal(PyList_New(0));
        if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) != 0) {
            return -1;
        }
        for (std::size_t index = 0; index < class_count; ++index) {
            PyObject* type = reinterpret_cast<PyObject*>(class_type(static_cast<ClassId>(index)));
            if (!register_name(module, all.get(), class_entries[index].name, type)) {
                return -1;
            }
        }
        Ref module_name = Ref::steal(PyModule_GetNameObject(module));
        if (!module_name) {
            return -1;
        }
        // The module name becomes the function's `__module__`; the null second argument means it
        // is bound to no object.
        Ref function =
            Ref::steal(PyCFunction_NewEx(&module_functions[0], nullptr, module_name.get()));
        if (!register_name(module, all.get(), "native_target", function.get())) {
            return -1;
        }
        for (std::size_t index = 0; index < error_class_count; ++index) {
            const auto error_class = static_cast<ErrorClass>(index);
            if (!register_name(module, all.get(), error_class_name(error_class),
                               error_type(error_class))) {
                return -1;
            }
        }
        return 0;
    });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {},
};

// The state size of 0 says the module keeps no state of its own, which fits the types being held
// in a process-wide array. A negative size would not be allowed together with slots.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "halvern._halvern",
    "Registers the extension module and its structured errors.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyType_Spec& windows_setup_spec() {
    return windows_setup;
}

// Creates the type on first use and returns a borrowed pointer, so callers must not release it. A
// failed creation returns null with the exception set and leaves the entry empty, so the next call
// tries again. The interpreter lock is what guards the array.
PyTypeObject* class_type(ClassId id) {
    const auto index = static_cast<std::size_t>(id);
    if (class_types[index] == nullptr) {
        class_types[index] = PyType_FromSpec(&class_entries[index].spec());
    }
    return reinterpret_cast<PyTypeObject*>(class_types[index]);
}

const char* class_name(ClassId id) {
    return class_entries[static_cast<std::size_t>(id)].name;
}

// Serves as `__enter__`: `with x as y` binds `y` to `x` itself, with a new reference.
PyObject* enter_self(PyObject* self, PyObject*) {
    return Py_NewRef(self);
}

// Checks that exactly three arguments came and discards them; on false a TypeError is set. A
// `with` block that ends normally passes None three times, which is accepted.
bool exit_arguments(PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"_ty", "_value", "_traceback", nullptr};
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    return PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:__exit__", const_cast<char**>(keywords),
                                       &type, &value, &traceback) != 0;
}

}  // namespace halvern_python

// Returns the definition, not a finished module: the import machinery creates the module and then
// runs `exec_module`.
PyMODINIT_FUNC PyInit__halvern() {
    return PyModuleDef_Init(&halvern_python::module_definition);
}
