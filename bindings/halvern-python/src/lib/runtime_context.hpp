#pragma once

#include <optional>
#include <string>

#include "python.hpp"

namespace halvern_python {

// The runtime paths a host supplies: an absolute current directory and an optional absolute
// replacement for the minimal path, as bytes. Immutable.
struct RuntimeContextValue {
    std::string current_directory;
    std::optional<std::string> minimal_path;
};

// The value of a RuntimeContext object; `object` must be one.
const RuntimeContextValue& runtime_context_value(PyObject* object);

}  // namespace halvern_python
