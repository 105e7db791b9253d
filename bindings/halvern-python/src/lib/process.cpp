// SandboxProcess and ProcessResult: the objects a launch returns. Their operations come with
// launching; until then the classes exist so that hosts can name them.

#include "classes.hpp"

namespace halvern_python {

namespace {

PyType_Slot sandbox_process_slots[] = {
    {Py_tp_doc, const_cast<char*>("A launched sandbox process and its detached standard streams.")},
    {},
};

PyType_Spec sandbox_process{"halvern._halvern.SandboxProcess", 0, 0, no_constructor_flags,
                            sandbox_process_slots};

PyType_Slot process_result_slots[] = {
    {Py_tp_doc, const_cast<char*>("The result of a completed sandbox process.")},
    {},
};

PyType_Spec process_result{"halvern._halvern.ProcessResult", 0, 0, no_constructor_flags,
                           process_result_slots};

}  // namespace

PyType_Spec& sandbox_process_spec() {
    return sandbox_process;
}
PyType_Spec& process_result_spec() {
    return process_result;
}

}  // namespace halvern_python
