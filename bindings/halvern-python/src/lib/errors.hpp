#pragma once

// The exception hierarchy of the module and the helpers that turn an internal error or a message
// text into one pending Python exception of it.

#include <cstddef>
#include <string>
#include <string_view>

#include "halvern_permissions/store_error.hpp"
#include "message_of.hpp"
#include "python.hpp"

namespace halvern_python {

// In registration order, which also creates every base before its subclasses.
enum class ErrorClass : std::size_t {
    Halvern,
    Configuration,
    Initialization,
    Launch,
    Permission,
    Store,
    StorePath,
    GrantNotFound,
    ListingSnapshotExpired,
    InvalidGrantId,
    InvalidCursor,
    InvalidPageSize,
    StoreLocked,
    StoreRead,
    StoreWrite,
    StoreFormat,
    Process,
    Stream,
    WindowsSetup,
    UnsupportedPlatform,
};
inline constexpr std::size_t error_class_count = 20;

// The bare name under which the module registers the class.
const char* error_class_name(ErrorClass error_class);
// The class, created on first use with its bases first and kept for the life of the process;
// null with the error set when the interpreter refuses it. Borrowed.
PyObject* error_type(ErrorClass error_class);

// A failure computed without the interpreter lock: the class and the message, raised once the
// lock is held again.
struct Failure {
    ErrorClass error_class;
    std::string message;
};

// Sets the exception with `message` as its one argument; returns null for the caller to return.
PyObject* raise(ErrorClass error_class, std::string_view message);
inline PyObject* raise(const Failure& failure) {
    return raise(failure.error_class, failure.message);
}

// The wrap for HALVERN_TRY that passes an internal error up as a Failure of `error_class` with
// its message.
inline auto failure_of(ErrorClass error_class) {
    return [error_class](const auto& error) { return Failure{error_class, error.message()}; };
}

inline Failure configuration_failure(std::string message) {
    return {ErrorClass::Configuration, std::move(message)};
}
inline Failure initialization_failure(std::string message) {
    return {ErrorClass::Initialization, std::move(message)};
}
inline Failure permission_failure(std::string message) {
    return {ErrorClass::Permission, std::move(message)};
}
Failure store_failure(const halvern_permissions::StoreError& error);

// "Halvern permission request is closed" and the like, for `kind` "permission request",
// "permission grant" or "permission store".
PyObject* raise_closed_permission(std::string_view kind);

// The text of the pending Python error, "QualName: str(value)", which is then cleared: the
// exception raised in its place does not chain it.
std::string take_python_error_text();

}  // namespace halvern_python
