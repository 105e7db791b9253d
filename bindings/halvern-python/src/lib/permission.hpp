#pragma once

// The permission objects that other classes take and make: requests and grants (closeable),
// and grant ids.

#include <optional>
#include <string_view>
#include <utility>

#include "halvern_permissions/canonical.hpp"
#include "halvern_permissions/grant.hpp"
#include "halvern_permissions/model.hpp"
#include "python.hpp"

namespace halvern_python {

inline constexpr std::string_view request_kind = "permission request";
inline constexpr std::string_view grant_kind = "permission grant";
inline constexpr std::string_view store_kind = "permission store";

// A value that `close` releases; operations running without the interpreter lock borrow it so
// that a concurrent `close` is refused.
template <class T>
struct Closeable {
    explicit Closeable(T initial) : value(std::move(initial)) {}

    std::optional<T> value;
    BorrowCount borrows;
};

using RequestValue = Closeable<halvern_permissions::PermissionRequest>;
using GrantValue = Closeable<halvern_permissions::PermissionGrant>;

// `object` must be of the class.
RequestValue& request_value(PyObject* object);
GrantValue& grant_value(PyObject* object);
const halvern_permissions::GrantId& grant_id_value(PyObject* object);

PyObject* new_permission_request(halvern_permissions::PermissionRequest request);
PyObject* new_permission_grant(halvern_permissions::PermissionGrant grant);
PyObject* new_grant_id(const halvern_permissions::GrantId& id);

// `close` of a closeable object: refused while borrowed, idempotent otherwise.
template <class T>
PyObject* close_value(Closeable<T>& closeable, std::string_view kind) {
    if (closeable.borrows.in_use()) {
        return raise_borrowed(kind);
    }
    // The value is destroyed only after the slot is empty.
    std::optional<T> released = std::exchange(closeable.value, std::nullopt);
    return none();
}

// Halvern.permission_request, a static method of the runtime class.
PyObject* permission_request_method(PyObject* ignored, PyObject* args, PyObject* kwargs);

}  // namespace halvern_python
