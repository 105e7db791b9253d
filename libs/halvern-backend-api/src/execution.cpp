#include "halvern_backend_api/child.hpp"
#include "halvern_backend_api/execution_error.hpp"

namespace halvern_backend_api::execution {

namespace {

constexpr const char* kPrefixes[] = {
    "sandbox preparation failed: ", "sandbox launch failed: ",      "sandbox status check failed: ",
    "sandbox wait failed: ",        "sandbox termination failed: ",
};

}  // namespace

std::string SandboxExecutionError::message() const {
    return kPrefixes[static_cast<std::size_t>(kind_)] + inner_.message();
}

}  // namespace halvern_backend_api::execution
