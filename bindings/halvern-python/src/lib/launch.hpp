#pragma once

// Halvern.launch: a runtime's command, or an explicit argument vector, started under the
// runtime's sandbox as a new SandboxProcess.

#include <expected>
#include <string>
#include <vector>

#include "halvern_command/request.hpp"
#include "python.hpp"
#include "runtime_state.hpp"

namespace halvern_python {

// The request of one launch: the profile command whole when `argv` is empty, otherwise the
// program and arguments of `argv` with the profile command's environment, stream modes, time
// limit and working directory (the defaults without a profile command). Never touches the
// backend. The error is the text of the refusal.
std::expected<halvern_command::request::CommandRequest, std::string> command_request(
    const RuntimeState& state, std::vector<std::string> argv);

// The method `launch` of a Halvern object.
PyObject* launch_method(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace halvern_python
