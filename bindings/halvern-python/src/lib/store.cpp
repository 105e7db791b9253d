// PermissionStore and the results of its operations. Every operation that touches the store
// file runs without the interpreter lock; the store's file lock is the only exclusion.

#include "halvern_permissions/store.hpp"

#include <fmt/format.h>

#include <halvern_sys/try.hpp>
#include <halvern_text/quote.hpp>
#include <memory>
#include <vector>

#include "classes.hpp"
#include "errors.hpp"
#include "permission.hpp"

namespace halvern_python {

namespace {

using halvern_permissions::GrantPageCursor;
using halvern_permissions::GrantSummary;
using halvern_permissions::PermissionStore;

// The value of a PermissionStore object. The borrow count holds an atomic, so the struct can be
// neither copied nor moved; the constructor lets make_object build it directly in the object's
// storage.
struct StoreValue {
    StoreValue(std::string opened_path, std::shared_ptr<const PermissionStore> opened)
        : path(std::move(opened_path)), store(std::move(opened)) {}

    std::string path;                              // kept after close
    std::shared_ptr<const PermissionStore> store;  // null once closed
    BorrowCount borrows;
};

// The result of one list_page call. Reading its attributes does not go back to the store object,
// so a page can still be read after that store is closed.
struct GrantPageValue {
    std::vector<GrantSummary> entries;
    std::optional<GrantPageCursor> next_cursor;
};

// Holds one of the two texts chosen in store_revoke, "revoked" or "not-found".
struct RevokeResultValue {
    std::string text;
};

StoreValue& store_value(PyObject* self) {
    return value_of<StoreValue>(self);
}

// Shared by the constructor and the static `open`; `function` is the name that argument errors
// show. The path is converted and checked with the lock held, the file is opened without it, and
// the object is made only once the open has succeeded.
PyObject* open_store(PyTypeObject* type, PyObject* path_object, const char* function) {
    auto path = path_argument(path_object, function, "path");
    if (!path) {
        return nullptr;
    }
    // Judged here, with the lock held, so a relative path never reaches the disk.
    if (!path->starts_with('/')) {
        // An empty path ends here too, since it does not start with a slash.
        return raise(store_failure(halvern_permissions::StoreError::relative_path(*path)));
    }
    // The system calls would read the path only up to a NUL and use another file.
    if (path->find('\0') != std::string::npos) {
        return raise(ErrorClass::StorePath,
                     fmt::format("permission store path must not contain a NUL character: {}",
                                 halvern_text::quote(*path)));
    }
    // The work uses only the local string and no Python object, which is what allows it to run
    // without the lock. The lock is back before the result is looked at, as raising an error needs
    // it.
    auto opened = without_lock([&] { return PermissionStore::open(*path); });
    if (!opened) {
        return raise(store_failure(opened.error()));
    }
    // The path is stored beside the store so that `path` can answer after `close` has dropped the
    // store.
    return make_object<StoreValue>(type, *path,
                                   std::make_shared<const PermissionStore>(std::move(*opened)));
}

PyObject* store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"path", nullptr};
        PyObject* path = nullptr;
        if (PyArg_ParseTupleAndKeywords(args, kwargs, "O:PermissionStore",
                                        const_cast<char**>(keywords), &path) == 0) {
            return nullptr;
        }
        return open_store(type, path, "PermissionStore");
    });
}

// A static method receives no instance or class, so the type is looked up here, while the
// constructor is handed its type by the interpreter.
PyObject* store_open(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"path", nullptr};
        PyObject* path = nullptr;
        if (PyArg_ParseTupleAndKeywords(args, kwargs, "O:open", const_cast<char**>(keywords),
                                        &path) == 0) {
            return nullptr;
        }
        PyTypeObject* type = class_type(ClassId::PermissionStore);
        return type != nullptr ? open_store(type, path, "open") : nullptr;
    });
}

// Does not go through open_core, so it also works on a closed store.
PyObject* store_path(PyObject* self, PyObject*) {
    return guarded([self] { return new_path(store_value(self).path); });
}

// The core store of an open store object, or null with the closed error set.
std::shared_ptr<const PermissionStore> open_core(PyObject* self) {
    // Copying the shared pointer gives the operation its own reference to the core store,
    // independent of the field that `close` resets. When the result is null the error is already
    // set, and the caller must return null at once.
    std::shared_ptr<const PermissionStore> store = store_value(self).store;
    if (!store) {
        raise_closed_permission(store_kind);
    }
    return store;
}

// The order of the checks decides which error is seen: the argument's type first, then a closed
// store, then a closed request.
PyObject* store_get(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"request", nullptr};
        PyObject* request = nullptr;
        if (PyArg_ParseTupleAndKeywords(args, kwargs, "O:get", const_cast<char**>(keywords),
                                        &request) == 0) {
            return nullptr;
        }
        PyTypeObject* request_type = class_type(ClassId::PermissionRequest);
        if (request_type == nullptr ||
            !instance_argument(request, request_type, "get", "request")) {
            return nullptr;
        }
        auto store = open_core(self);
        if (!store) {
            return nullptr;
        }
        RequestValue& request_holder = request_value(request);
        if (!request_holder.value) {
            return raise_closed_permission(request_kind);
        }
        // The request is copied while the lock is held, so the unlocked call below reads a local
        // value and not one that another thread could reach through the Python object.
        const halvern_permissions::PermissionRequest copy = *request_holder.value;
        // The lock has been held since open_core, so no `close` from another thread can come
        // between that check and this count. From here until the function returns, closing either
        // object is refused with RuntimeError.
        Borrow store_borrow(store_value(self).borrows);
        Borrow request_borrow(request_holder.borrows);
        auto grant = without_lock([&] { return store->get(copy); });
        if (!grant) {
            return raise(store_failure(grant.error()));
        }
        // The result has two layers: the outer one tells whether the lookup worked, the inner one
        // whether a grant was found. Finding none is not an error and gives None.
        return *grant ? new_permission_grant(std::move(**grant)) : none();
    });
}

// Follows the same path as store_get with two arguments: types, open store, open values, copies,
// borrows, and only then the call without the lock.
PyObject* store_put(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"grant", "request", nullptr};
        PyObject* grant = nullptr;
        PyObject* request = nullptr;
        if (PyArg_ParseTupleAndKeywords(args, kwargs, "OO:put", const_cast<char**>(keywords),
                                        &grant, &request) == 0) {
            return nullptr;
        }
        PyTypeObject* grant_type = class_type(ClassId::PermissionGrant);
        PyTypeObject* request_type = class_type(ClassId::PermissionRequest);
        // The checks stop at the first failure, so exactly one error is set: when both arguments
        // have the wrong type, the message names `grant`.
        if (grant_type == nullptr || request_type == nullptr ||
            !instance_argument(grant, grant_type, "put", "grant") ||
            !instance_argument(request, request_type, "put", "request")) {
            return nullptr;
        }
        auto store = open_core(self);
        if (!store) {
            return nullptr;
        }
        GrantValue& grant_holder = grant_value(grant);
        if (!grant_holder.value) {
            return raise_closed_permission(grant_kind);
        }
        RequestValue& request_holder = request_value(request);
        if (!request_holder.value) {
            return raise_closed_permission(request_kind);
        }
        // Both copies are made before the lock is released, so the store compares one fixed grant
        // with one fixed request.
        const halvern_permissions::PermissionGrant grant_copy = *grant_holder.value;
        const halvern_permissions::PermissionRequest request_copy = *request_holder.value;
        // All three objects are marked as in use, so that neither the store, the grant nor the
        // request can be closed while the grant is being written. The borrows end in reverse order
        // when the body returns, with the lock held again.
        Borrow store_borrow(store_value(self).borrows);
        Borrow grant_borrow(grant_holder.borrows);
        Borrow request_borrow(request_holder.borrows);
        auto stored = without_lock([&] { return store->put(grant_copy, request_copy); });
        if (!stored) {
            return raise(store_failure(stored.error()));
        }
        return none();
    });
}

// Reads one page. To go through the whole store, a caller passes the `next_cursor` of each page to
// the next call until it is None.
PyObject* store_list_page(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"page_size", "cursor", nullptr};
        PyObject* page_size = nullptr;
        PyObject* cursor = nullptr;
        if (PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:list_page", const_cast<char**>(keywords),
                                        &page_size, &cursor) == 0) {
            return nullptr;
        }
        // The default must match the `page_size=50` in the method's signature text below. It
        // applies only when the argument is omitted: an explicit None is converted like any other
        // value.
        std::optional<std::uint64_t> size(50);
        // The assignment inside the condition replaces the default with the converted number, or
        // with nothing when the conversion failed. Past this test `size` always holds a number,
        // which the unlocked work relies on.
        if (page_size != nullptr && !(size = u64_argument(page_size, "list_page", "page_size"))) {
            return nullptr;
        }
        PyTypeObject* cursor_type = class_type(ClassId::GrantPageCursor);
        if (cursor_type == nullptr ||
            !optional_instance_argument(cursor, cursor_type, "list_page", "cursor")) {
            return nullptr;
        }
        // The position is copied out of the cursor object, so the unlocked work does not touch
        // that object and it needs no borrow. An omitted cursor and None both leave the position
        // empty.
        std::optional<GrantPageCursor> position;
        if (cursor != nullptr && cursor != Py_None) {
            position = value_of<GrantPageCursor>(cursor);
        }
        auto store = open_core(self);
        if (!store) {
            return nullptr;
        }
        Borrow store_borrow(store_value(self).borrows);
        // Building the page request and listing share one body, so an error from either becomes a
        // Failure in the same way. The argument conversion only makes sure that the size fits 64
        // bits; any tighter limit comes from `create`.
        auto page = without_lock([&]() -> std::expected<GrantPageValue, Failure> {
            const auto page_request = HALVERN_TRY(
                halvern_permissions::GrantPageRequest::create(*size, position), store_failure);
            auto listed = HALVERN_TRY(store->list_page(page_request), store_failure);
            return GrantPageValue{std::move(listed.entries), std::move(listed.next_cursor)};
        });
        if (!page) {
            // The error is already a Failure here, so it is raised directly, without the
            // store_failure call the other operations make.
            return raise(page.error());
        }
        PyTypeObject* page_type = class_type(ClassId::GrantPage);
        return page_type != nullptr ? make_object<GrantPageValue>(page_type, std::move(*page))
                                    : nullptr;
    });
}

PyObject* store_revoke(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"id", nullptr};
        PyObject* id = nullptr;
        if (PyArg_ParseTupleAndKeywords(args, kwargs, "O:revoke", const_cast<char**>(keywords),
                                        &id) == 0) {
            return nullptr;
        }
        PyTypeObject* id_type = class_type(ClassId::GrantId);
        if (id_type == nullptr || !instance_argument(id, id_type, "revoke", "id")) {
            return nullptr;
        }
        // A local copy of the id, taken with the lock held, so the id object itself needs no
        // borrow.
        const halvern_permissions::GrantId grant_id = grant_id_value(id);
        auto store = open_core(self);
        if (!store) {
            return nullptr;
        }
        Borrow store_borrow(store_value(self).borrows);
        auto outcome = without_lock([&] { return store->revoke(grant_id); });
        if (!outcome) {
            return raise(store_failure(outcome.error()));
        }
        PyTypeObject* result_type = class_type(ClassId::RevokeResult);
        if (result_type == nullptr) {
            return nullptr;
        }
        // An id that is not in the store is an ordinary result, not an exception. Every outcome
        // other than Revoked is reported as "not-found", so a further outcome in the enumeration
        // would need its own case here.
        const bool revoked = *outcome == halvern_permissions::RevokeOutcome::Revoked;
        return make_object<RevokeResultValue>(result_type,
                                              RevokeResultValue{revoked ? "revoked" : "not-found"});
    });
}

// Declared with METH_NOARGS, so the interpreter itself refuses arguments and there is nothing to
// parse.
PyObject* store_revoke_all(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto store = open_core(self);
        if (!store) {
            return nullptr;
        }
        Borrow store_borrow(store_value(self).borrows);
        auto revoked = without_lock([&] { return store->revoke_all(); });
        if (!revoked) {
            return raise(store_failure(revoked.error()));
        }
        return none();
    });
}

// Operations take their borrow with the interpreter lock held, and this runs with it held too, so
// none can start between the test and the reset. Closing a closed store does nothing more and
// returns None.
PyObject* close_store(PyObject* self) {
    StoreValue& value = store_value(self);
    if (value.borrows.in_use()) {
        return raise_borrowed(store_kind);
    }
    // Only the store reference goes; the empty pointer is what open_core recognises as closed, and
    // the path stays.
    value.store.reset();
    return none();
}

// The part of each text before `--` is the signature that Python's introspection shows, so names
// and defaults there must be kept in step with the keyword lists and defaults in the functions.
// The empty entry ends the table.
PyMethodDef store_methods[] = {
    HALVERN_METHOD("open", store_open, METH_VARARGS | METH_KEYWORDS | METH_STATIC,
                   "open(path)\n--\n\nOpens a host-owned permission store at an absolute path."),
    HALVERN_METHOD("path", store_path, METH_NOARGS,
                   "path($self)\n--\n\nReturns the configured store path."),
    HALVERN_METHOD("get", store_get, METH_VARARGS | METH_KEYWORDS,
                   "get($self, request)\n--\n\nReturns a valid persisted grant for the exact "
                   "request, if present."),
    HALVERN_METHOD("put", store_put, METH_VARARGS | METH_KEYWORDS,
                   "put($self, grant, request)\n--\n\nPersists a persistent grant after "
                   "validating it against the request."),
    HALVERN_METHOD("list_page", store_list_page, METH_VARARGS | METH_KEYWORDS,
                   "list_page($self, page_size=50, cursor=None)\n--\n\nLists one bounded page of "
                   "safe persistent-grant summaries."),
    HALVERN_METHOD("revoke", store_revoke, METH_VARARGS | METH_KEYWORDS,
                   "revoke($self, id)\n--\n\nRevokes one persistent grant for future launches."),
    HALVERN_METHOD("revoke_all", store_revoke_all, METH_NOARGS,
                   "revoke_all($self)\n--\n\nRevokes all persistent grants while retaining the "
                   "store file."),
    HALVERN_CLOSE_METHODS(close_store,
                          "close($self)\n--\n\nReleases the store and makes later operations fail "
                          "closed."),
    {},
};

// The destructor reached through dealloc_object also drops the store reference, so a store that
// was never closed is released with its object.
PyType_Slot store_slots[] = {
    {Py_tp_doc, const_cast<char*>("PermissionStore(path)\n--\n\nHost-owned persistent permission "
                                  "grant store.")},
    {Py_tp_new, reinterpret_cast<void*>(store_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<StoreValue>)},
    {Py_tp_methods, store_methods},
    {},
};

// The size covers the Python header and the whole StoreValue, including the borrow count that is
// built in place.
PyType_Spec store_spec{"halvern._halvern.PermissionStore",
                       static_cast<int>(sizeof(Object<StoreValue>)), 0, class_flags, store_slots};

// GrantPage: each read of an attribute makes new objects holding copies.

PyObject* new_cursor(const GrantPageCursor& cursor) {
    // Used both for a page's next cursor and for a parsed token. The new object holds its own
    // copy, so it can outlive the page it came from.
    PyTypeObject* type = class_type(ClassId::GrantPageCursor);
    return type != nullptr ? make_object<GrantPageCursor>(type, cursor) : nullptr;
}

// Builds a fresh list on every read, so a caller who changes the list does not change the page.
// Reading it once and keeping it also avoids making all the summaries again.
PyObject* page_entries(PyObject* self, void*) {
    return guarded([self]() -> PyObject* {
        PyTypeObject* type = class_type(ClassId::GrantSummary);
        if (type == nullptr) {
            return nullptr;
        }
        const auto& entries = value_of<GrantPageValue>(self).entries;
        // The holder owns the list until the end, so an early return or an exception frees it
        // together with the summaries appended so far.
        Ref list = Ref::steal(PyList_New(0));
        if (!list) {
            return nullptr;
        }
        for (const GrantSummary& entry : entries) {
            Ref summary = Ref::steal(make_object<GrantSummary>(type, entry));
            // The null test comes first, so a failed allocation never reaches PyList_Append. The
            // append takes its own reference, and `summary` gives up the one it holds at the end
            // of each round.
            if (!summary || PyList_Append(list.get(), summary.get()) != 0) {
                return nullptr;
            }
        }
        // Hands the reference to the interpreter; returning `get()` instead would let the holder
        // free the list on the way out.
        return list.release();
    });
}

// None tells the caller that there is no further page.
PyObject* page_next_cursor(PyObject* self, void*) {
    return guarded([self]() -> PyObject* {
        const auto& cursor = value_of<GrantPageValue>(self).next_cursor;
        return cursor ? new_cursor(*cursor) : none();
    });
}

PyGetSetDef page_getset[] = {
    {"entries", page_entries, nullptr, "Page entries.", nullptr},
    {"next_cursor", page_next_cursor, nullptr, "Cursor for the next page, if any.", nullptr},
    {},
};

// There is no Py_tp_new slot: pages are made by store_list_page through make_object, which
// allocates the object and builds its value itself.
PyType_Slot page_slots[] = {
    {Py_tp_doc, const_cast<char*>("One bounded page of persistent-grant metadata.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<GrantPageValue>)},
    {Py_tp_getset, page_getset},
    {},
};

PyType_Spec page_spec{"halvern._halvern.GrantPage",
                      static_cast<int>(sizeof(Object<GrantPageValue>)), 0, no_constructor_flags,
                      page_slots};

// GrantSummary.

template <class Convert>
PyObject* summary_field(PyObject* self, Convert&& convert) {
    // Runs one getter's conversion inside the entry guard, so an exception in it becomes a Python
    // error. `convert` must return a new reference, or null with the error set; it is given the
    // summary in place, without a copy.
    return guarded([&] { return convert(value_of<GrantSummary>(self)); });
}

PyObject* summary_id(PyObject* self, void*) {
    return summary_field(self, [](const GrantSummary& s) { return new_grant_id(s.id); });
}
PyObject* summary_tool_id(PyObject* self, void*) {
    return summary_field(self, [](const GrantSummary& s) { return new_text(s.tool_id); });
}
PyObject* summary_tool_version(PyObject* self, void*) {
    return summary_field(self, [](const GrantSummary& s) { return new_text(s.tool_version); });
}
PyObject* summary_platform(PyObject* self, void*) {
    // The platform, like the scope below, is given to Python as its name in text, not as an object
    // of its own class.
    return summary_field(self, [](const GrantSummary& s) { return new_text(s.platform.name()); });
}
PyObject* summary_architecture(PyObject* self, void*) {
    return summary_field(self, [](const GrantSummary& s) { return new_text(s.architecture); });
}
PyObject* summary_scope(PyObject* self, void*) {
    return summary_field(self, [](const GrantSummary& s) { return new_text(s.scope.name()); });
}
PyObject* summary_issued_at(PyObject* self, void*) {
    return summary_field(self, [](const GrantSummary& s) { return new_u64(s.issued_at); });
}
PyObject* summary_expires_at(PyObject* self, void*) {
    // A grant without an expiry reads as None, which keeps it distinct from an expiry of 0.
    return summary_field(self,
                         [](const GrantSummary& s) { return new_optional_u64(s.expires_at); });
}

// None of the entries has a setter, so a summary cannot be changed from Python and its getters
// need no borrow count.
PyGetSetDef summary_getset[] = {
    {"id", summary_id, nullptr, "Stable grant ID.", nullptr},
    {"tool_id", summary_tool_id, nullptr, "Tool identifier.", nullptr},
    {"tool_version", summary_tool_version, nullptr, "Tool version.", nullptr},
    {"platform", summary_platform, nullptr, "Target platform.", nullptr},
    {"architecture", summary_architecture, nullptr, "Target architecture.", nullptr},
    {"scope", summary_scope, nullptr, "Grant scope.", nullptr},
    {"issued_at", summary_issued_at, nullptr, "Issuance timestamp.", nullptr},
    {"expires_at", summary_expires_at, nullptr, "Optional expiration timestamp.", nullptr},
    {},
};

PyType_Slot summary_slots[] = {
    {Py_tp_doc, const_cast<char*>("Safe metadata for one persistent permission grant.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<GrantSummary>)},
    {Py_tp_getset, summary_getset},
    {},
};

PyType_Spec summary_spec{"halvern._halvern.GrantSummary",
                         static_cast<int>(sizeof(Object<GrantSummary>)), 0, no_constructor_flags,
                         summary_slots};

// GrantPageCursor.

PyObject* cursor_token(PyObject* self, PyObject*) {
    // Gives the text form that cursor_from_token parses, so a caller can keep a position as a
    // string and continue from it later.
    return guarded([self] { return new_text(value_of<GrantPageCursor>(self).to_token()); });
}

// Needs no open store: it parses the text alone, with the interpreter lock held throughout.
PyObject* cursor_from_token(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"value", nullptr};
        PyObject* value = nullptr;
        if (PyArg_ParseTupleAndKeywords(args, kwargs, "O:from_token", const_cast<char**>(keywords),
                                        &value) == 0) {
            return nullptr;
        }
        auto text = text_argument(value, "from_token", "value");
        if (!text) {
            return nullptr;
        }
        auto cursor = GrantPageCursor::from_token(*text);
        if (!cursor) {
            // A token that cannot be parsed goes through the same error conversion as a failed
            // store operation.
            return raise(store_failure(cursor.error()));
        }
        return new_cursor(*cursor);
    });
}

PyMethodDef cursor_methods[] = {
    HALVERN_METHOD("token", cursor_token, METH_NOARGS,
                   "token($self)\n--\n\nReturns the opaque cursor token."),
    HALVERN_METHOD("from_token", cursor_from_token, METH_VARARGS | METH_KEYWORDS | METH_STATIC,
                   "from_token(value)\n--\n\nParses a cursor token returned by a previous page."),
    {},
};

PyType_Slot cursor_slots[] = {
    {Py_tp_doc, const_cast<char*>("Opaque cursor for one permission-store snapshot.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<GrantPageCursor>)},
    {Py_tp_methods, cursor_methods},
    {},
};

// Cursors reach Python through new_cursor only, either from a page or from a parsed token.
PyType_Spec cursor_spec{"halvern._halvern.GrantPageCursor",
                        static_cast<int>(sizeof(Object<GrantPageCursor>)), 0, no_constructor_flags,
                        cursor_slots};

// RevokeResult.

PyObject* revoke_result_value(PyObject* self, PyObject*) {
    return guarded([self] { return new_text(value_of<RevokeResultValue>(self).text); });
}

// The Py_tp_str slot takes a function of one parameter, while a method takes two, so this adapter
// passes null for the unused one. `str(result)` and `result.value()` therefore give the same text.
PyObject* revoke_result_str(PyObject* self) {
    return revoke_result_value(self, nullptr);
}

PyMethodDef revoke_result_methods[] = {
    HALVERN_METHOD("value", revoke_result_value, METH_NOARGS,
                   "value($self)\n--\n\nReturns `revoked` or `not-found`."),
    {},
};

PyType_Slot revoke_result_slots[] = {
    {Py_tp_doc, const_cast<char*>("Result of removing one persistent grant.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<RevokeResultValue>)},
    {Py_tp_methods, revoke_result_methods},
    {Py_tp_str, reinterpret_cast<void*>(revoke_result_str)},
    {},
};

// Named apart from the accessor revoke_result_spec() below, since the same name in the unnamed
// namespace would make uses of it ambiguous.
PyType_Spec revoke_result_spec_value{"halvern._halvern.RevokeResult",
                                     static_cast<int>(sizeof(Object<RevokeResultValue>)), 0,
                                     no_constructor_flags, revoke_result_slots};

}  // namespace

// The specs are local to this source file, and these accessors hand them out. They return a
// mutable reference because the interpreter's type-creation functions take a non-const pointer.
PyType_Spec& permission_store_spec() {
    return store_spec;
}
PyType_Spec& grant_page_spec() {
    return page_spec;
}
PyType_Spec& grant_summary_spec() {
    return summary_spec;
}
PyType_Spec& grant_page_cursor_spec() {
    return cursor_spec;
}
PyType_Spec& revoke_result_spec() {
    return revoke_result_spec_value;
}

}  // namespace halvern_python
