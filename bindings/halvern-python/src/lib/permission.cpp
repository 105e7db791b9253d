// The permission road as Python sees it: the request of a profile, its approval into a grant,
// and the grant id that keys the store.

#include "permission.hpp"

#include <halvern_text/utf8.hpp>

#include "classes.hpp"
#include "errors.hpp"
#include "halvern_core/preflight/plan.hpp"
#include "native_resources.hpp"
#include "runtime.hpp"

namespace halvern_python {

namespace {

using halvern_permissions::GrantId;
using halvern_permissions::PermissionGrant;
using halvern_permissions::PermissionRequest;

// One endpoint as Python sees it: `kind` is the label of the transport and `value` the address
// with the prefix taken off.
struct LocalIpcEndpointValue {
    std::string kind;
    std::string value;
};

// The request of an open PermissionRequest, or null with the closed error set.
const PermissionRequest* open_request(PyObject* self) {
    const RequestValue& holder = request_value(self);
    if (!holder.value) {
        raise_closed_permission(request_kind);
        return nullptr;
    }
    // Points into the Python object, so it is good only while `self` is alive and not closed. Use
    // it within the call and do not store it.
    return &*holder.value;
}

// The counterpart of `open_request` for grants, with the same lifetime rule: null means the closed
// error is already set.
const PermissionGrant* open_grant(PyObject* self) {
    const GrantValue& holder = grant_value(self);
    if (!holder.value) {
        raise_closed_permission(grant_kind);
        return nullptr;
    }
    return &*holder.value;
}

// Runs `convert` on the open request of `self`.
template <class Convert>
PyObject* with_request(PyObject* self, Convert&& convert) {
    // The open check runs on each call, so a getter needs no check of its own. A null from
    // `convert` is passed on with the exception it set.
    return guarded([&]() -> PyObject* {
        const PermissionRequest* request = open_request(self);
        return request != nullptr ? convert(*request) : nullptr;
    });
}

// Does for the grant getters what `with_request` does for the request getters.
template <class Convert>
PyObject* with_grant(PyObject* self, Convert&& convert) {
    return guarded([&]() -> PyObject* {
        const PermissionGrant* grant = open_grant(self);
        return grant != nullptr ? convert(*grant) : nullptr;
    });
}

// A new list of the items `convert` makes, or null when one fails.
template <class Items, class Convert>
PyObject* new_list(const Items& items, Convert&& convert) {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) {
        return nullptr;
    }
    for (const auto& item : items) {
        // The list takes its own reference on append and `converted` drops the first one at the
        // end of each turn. If an item fails, the partly filled list is released with `list`, and
        // the caller sees just the exception.
        Ref converted = Ref::steal(convert(item));
        if (!converted || PyList_Append(list.get(), converted.get()) != 0) {
            return nullptr;
        }
    }
    return list.release();
}

// Empties the holder that `open_request` tests, which is why getters and `approve` refuse the
// object afterwards.
PyObject* close_request(PyObject* self) {
    return close_value(request_value(self), request_kind);
}
PyObject* close_grant(PyObject* self) {
    return close_value(grant_value(self), grant_kind);
}

// PermissionRequest.

PyObject* request_json(PyObject* self, PyObject*) {
    return with_request(self, [](const PermissionRequest& r) { return new_text(r.serialize()); });
}

PyObject* request_tool_id(PyObject* self, PyObject*) {
    return with_request(self, [](const PermissionRequest& r) { return new_text(r.tool_id()); });
}

PyObject* request_tool_version(PyObject* self, PyObject*) {
    return with_request(self,
                        [](const PermissionRequest& r) { return new_text(r.tool_version()); });
}

PyObject* request_platform(PyObject* self, PyObject*) {
    return with_request(self,
                        [](const PermissionRequest& r) { return new_text(r.platform().name()); });
}

PyObject* request_digest(PyObject* self, PyObject*) {
    return with_request(self, [](const PermissionRequest& r) { return new_text(r.digest()); });
}

// Gives a GrantId object and not its text; call `hex()` on the result for the text form.
PyObject* request_grant_id(PyObject* self, PyObject*) {
    return with_request(self,
                        [](const PermissionRequest& r) { return new_grant_id(r.grant_id()); });
}

// Makes one pair for each capability, in the order of the request, for example `("read",
// "/usr/lib")`.
PyObject* request_filesystem(PyObject* self, PyObject*) {
    return with_request(self, [](const PermissionRequest& r) {
        return new_list(r.capabilities().filesystem(), [](const auto& capability) -> PyObject* {
            Ref operation = Ref::steal(new_text(capability.operation().name()));
            Ref path = Ref::steal(new_text(capability.path()));
            // Both texts are tested before packing, since a null would otherwise end up as a tuple
            // item. The tuple takes its own references, so the two `Ref` objects can release
            // theirs.
            if (!operation || !path) {
                return nullptr;
            }
            return PyTuple_Pack(2, operation.get(), path.get());
        });
    });
}

// Lists each endpoint in full, local ones included: `unix:/tmp/a.sock` appears here with its
// prefix and again in `local_ipc` without it.
PyObject* request_network(PyObject* self, PyObject*) {
    return with_request(self, [](const PermissionRequest& r) {
        return new_list(r.capabilities().network(),
                        [](const auto& capability) { return new_text(capability.endpoint()); });
    });
}

// Picks the local endpoints out of the network capabilities by prefix and keeps their order. Both
// prefixes are five characters long, so `unix:/tmp/a.sock` becomes the kind `unix_socket` with the
// value `/tmp/a.sock`. An endpoint with neither prefix is left out, and the result may be an empty
// list.
PyObject* request_local_ipc(PyObject* self, PyObject*) {
    return with_request(self, [](const PermissionRequest& r) -> PyObject* {
        std::vector<LocalIpcEndpointValue> endpoints;
        for (const auto& capability : r.capabilities().network()) {
            const std::string& text = capability.endpoint();
            if (text.starts_with("unix:")) {
                endpoints.push_back({"unix_socket", text.substr(5)});
            } else if (text.starts_with("pipe:")) {
                endpoints.push_back({"windows_named_pipe", text.substr(5)});
            }
        }
        // Fetched once before the loop, as a borrowed pointer. If the type cannot be created the
        // call fails even when there are no endpoints.
        PyTypeObject* type = class_type(ClassId::LocalIpcEndpoint);
        if (type == nullptr) {
            return nullptr;
        }
        return new_list(endpoints, [type](const LocalIpcEndpointValue& endpoint) {
            return make_object<LocalIpcEndpointValue>(type, endpoint);
        });
    });
}

PyMethodDef request_methods[] = {
    HALVERN_METHOD("json", request_json, METH_NOARGS,
                   "json($self)\n--\n\nReturns the stable JSON representation used by host "
                   "adapters."),
    HALVERN_METHOD("tool_id", request_tool_id, METH_NOARGS,
                   "tool_id($self)\n--\n\nReturns the requesting tool identifier."),
    HALVERN_METHOD("tool_version", request_tool_version, METH_NOARGS,
                   "tool_version($self)\n--\n\nReturns the tool version."),
    HALVERN_METHOD("platform", request_platform, METH_NOARGS,
                   "platform($self)\n--\n\nReturns the selected platform."),
    HALVERN_METHOD("digest", request_digest, METH_NOARGS,
                   "digest($self)\n--\n\nReturns the request digest."),
    HALVERN_METHOD("grant_id", request_grant_id, METH_NOARGS,
                   "grant_id($self)\n--\n\nReturns the stable ID used by the persistent grant "
                   "store."),
    HALVERN_METHOD("filesystem", request_filesystem, METH_NOARGS,
                   "filesystem($self)\n--\n\nReturns filesystem capabilities as `(operation, "
                   "path)` pairs. Operation\nlabels are `read`, `write`, `deny`, and "
                   "`map-executable`."),
    HALVERN_METHOD("network", request_network, METH_NOARGS,
                   "network($self)\n--\n\nReturns requested network endpoints."),
    HALVERN_METHOD("local_ipc", request_local_ipc, METH_NOARGS,
                   "local_ipc($self)\n--\n\nReturns typed local-IPC endpoint declarations."),
    HALVERN_CLOSE_METHODS(
        close_request,
        "close($self)\n--\n\nReleases the request and makes later operations fail "
        "closed."),
    {},
};

// There is no slot for construction: the objects come from `new_permission_request`. The dealloc
// slot is needed because the object holds a C++ value whose destructor must run.
PyType_Slot request_slots[] = {
    {Py_tp_doc,
     const_cast<char*>("A structured, non-authoritative permission request for one launch plan.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<RequestValue>)},
    {Py_tp_methods, request_methods},
    {},
};

// The size must be that of the same `Object<RequestValue>` which `make_object` fills and
// `value_of` reads. With a smaller one the value would be written past the end of the allocation.
// The same holds for the other specs below.
PyType_Spec request_spec{"halvern._halvern.PermissionRequest",
                         static_cast<int>(sizeof(Object<RequestValue>)), 0, no_constructor_flags,
                         request_slots};

// LocalIpcEndpoint.

PyObject* endpoint_kind(PyObject* self, void*) {
    // Needs no open check, unlike the request getters, because an endpoint has no `close` and
    // keeps its values for life.
    return guarded([self] { return new_text(value_of<LocalIpcEndpointValue>(self).kind); });
}

PyObject* endpoint_value(PyObject* self, void*) {
    return guarded([self] { return new_text(value_of<LocalIpcEndpointValue>(self).value); });
}

// The null setters make both attributes read-only. They are attributes, not methods: Python writes
// `endpoint.kind` without parentheses.
PyGetSetDef endpoint_getset[] = {
    {"kind", endpoint_kind, nullptr, "Stable endpoint kind: `unix_socket` or `windows_named_pipe`.",
     nullptr},
    {"value", endpoint_value, nullptr,
     "Validated native endpoint value without the transport prefix.", nullptr},
    {},
};

PyType_Slot endpoint_slots[] = {
    {Py_tp_doc, const_cast<char*>("One typed local-IPC endpoint requested by a preflight plan.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<LocalIpcEndpointValue>)},
    {Py_tp_getset, endpoint_getset},
    {},
};

PyType_Spec endpoint_spec{"halvern._halvern.LocalIpcEndpoint",
                          static_cast<int>(sizeof(Object<LocalIpcEndpointValue>)), 0,
                          no_constructor_flags, endpoint_slots};

// PermissionApprover: holds nothing; having one is the capability.

struct ApproverValue {};

// The format accepts no arguments, so `PermissionApprover(1)` raises a TypeError. This is the one
// class of this file that Python code can construct by calling it.
PyObject* approver_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {nullptr};
        if (PyArg_ParseTupleAndKeywords(args, kwargs, ":PermissionApprover",
                                        const_cast<char**>(keywords)) == 0) {
            return nullptr;
        }
        return make_object<ApproverValue>(type);
    });
}

// Turns an open request into a grant. The arguments are converted first, then the scope is parsed,
// then the request is opened and approved, so a wrong argument is reported before a closed
// request. The approver object itself is not used.
PyObject* approver_approve(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"request", "scope", "expires_at", nullptr};
        PyObject* request = nullptr;
        PyObject* scope = nullptr;
        PyObject* expires = nullptr;
        if (PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:approve", const_cast<char**>(keywords),
                                        &request, &scope, &expires) == 0) {
            return nullptr;
        }
        PyTypeObject* request_type = class_type(ClassId::PermissionRequest);
        // `open_request` below reads the object as a PermissionRequest, so its type must be
        // settled here first.
        if (request_type == nullptr ||
            !instance_argument(request, request_type, "approve", "request")) {
            return nullptr;
        }
        // The default stands in for an omitted argument only; an explicit None goes to
        // `text_argument` like any other value.
        std::optional<std::string> scope_text("session");
        if (scope != nullptr) {
            scope_text = text_argument(scope, "approve", "scope");
            if (!scope_text) {
                return nullptr;
            }
        }
        // Two levels of optional: the outer one is empty when conversion failed with an exception
        // set, the inner one when no expiry was given. Testing the inner one here would turn a
        // missing expiry into a failure.
        auto expires_at = optional_u64_argument(expires, "approve", "expires_at");
        if (!expires_at) {
            return nullptr;
        }
        // An unknown scope name ends as a permission error carrying the parser's text, not as a
        // TypeError.
        auto parsed = halvern_permissions::PermissionScope::parse(*scope_text);
        if (!parsed) {
            return raise(ErrorClass::Permission, parsed.error().message());
        }
        // Opened late on purpose of lifetime: no Python argument is converted between taking this
        // pointer and using it.
        const PermissionRequest* open = open_request(request);
        if (open == nullptr) {
            return nullptr;
        }
        // Passes the request's own capabilities as the approved set, so the grant covers the
        // request whole. This method offers no way to approve a part of it.
        auto grant = halvern_permissions::GrantAuthority().approve_with(*open, open->capabilities(),
                                                                        *parsed, *expires_at);
        if (!grant) {
            return raise(ErrorClass::Permission, grant.error().message());
        }
        return new_permission_grant(std::move(*grant));
    });
}

PyMethodDef approver_methods[] = {
    HALVERN_METHOD(
        "approve", approver_approve, METH_VARARGS | METH_KEYWORDS,
        "approve($self, request, scope=\"session\", expires_at=None)\n--\n\nApproves the "
        "complete request through the trusted host capability."),
    {},
};

PyType_Slot approver_slots[] = {
    {Py_tp_doc, const_cast<char*>("PermissionApprover()\n--\n\nTrusted host capability that can "
                                  "issue an opaque grant.")},
    {Py_tp_new, reinterpret_cast<void*>(approver_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<ApproverValue>)},
    {Py_tp_methods, approver_methods},
    {},
};

// Uses `class_flags` where the other specs here have `no_constructor_flags`, to go with its
// construction slot.
PyType_Spec approver_spec{"halvern._halvern.PermissionApprover",
                          static_cast<int>(sizeof(Object<ApproverValue>)), 0, class_flags,
                          approver_slots};

// PermissionGrant.

PyObject* grant_request_digest(PyObject* self, PyObject*) {
    return with_grant(self, [](const PermissionGrant& g) { return new_text(g.request_digest()); });
}

PyObject* grant_scope(PyObject* self, PyObject*) {
    return with_grant(self, [](const PermissionGrant& g) { return new_text(g.scope().name()); });
}

// A grant without an expiry gives None, and 0 remains a timestamp of its own.
PyObject* grant_expires_at(PyObject* self, PyObject*) {
    return with_grant(self,
                      [](const PermissionGrant& g) { return new_optional_u64(g.expires_at()); });
}

PyMethodDef grant_methods[] = {
    HALVERN_METHOD("request_digest", grant_request_digest, METH_NOARGS,
                   "request_digest($self)\n--\n\nReturns the digest of the request this grant "
                   "authorizes."),
    HALVERN_METHOD("scope", grant_scope, METH_NOARGS,
                   "scope($self)\n--\n\nReturns the grant lifetime as `launch`, `session`, or "
                   "`persistent`."),
    HALVERN_METHOD("expires_at", grant_expires_at, METH_NOARGS,
                   "expires_at($self)\n--\n\nReturns the optional Unix expiration timestamp."),
    HALVERN_CLOSE_METHODS(close_grant,
                          "close($self)\n--\n\nReleases the grant and makes later operations fail "
                          "closed."),
    {},
};

PyType_Slot grant_slots[] = {
    {Py_tp_doc, const_cast<char*>("An opaque trusted-host approval for a permission request.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<GrantValue>)},
    {Py_tp_methods, grant_methods},
    {},
};

PyType_Spec grant_spec{"halvern._halvern.PermissionGrant",
                       static_cast<int>(sizeof(Object<GrantValue>)), 0, no_constructor_flags,
                       grant_slots};

// GrantId.

PyObject* grant_id_from_hex(PyObject*, PyObject* args, PyObject* kwargs) {
    // A static method, so the first parameter carries no object. A value that is not text fails in
    // `text_argument`; text that does not parse raises the separate InvalidGrantId error, with a
    // fixed message that does not repeat the input.
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"value", nullptr};
        PyObject* value = nullptr;
        if (PyArg_ParseTupleAndKeywords(args, kwargs, "O:from_hex", const_cast<char**>(keywords),
                                        &value) == 0) {
            return nullptr;
        }
        auto text = text_argument(value, "from_hex", "value");
        if (!text) {
            return nullptr;
        }
        auto id = GrantId::from_hex(*text);
        if (!id) {
            return raise(ErrorClass::InvalidGrantId, "invalid grant id");
        }
        return new_grant_id(*id);
    });
}

// Has no closed state to check, since a GrantId is a plain value. The text can be given back to
// `from_hex`.
PyObject* grant_id_hex(PyObject* self, PyObject*) {
    return guarded([self] { return new_text(grant_id_value(self).to_hex()); });
}

// The `str` slot calls with one argument and a method with two, hence this wrapper; `str(id)`
// equals `id.hex()`.
PyObject* grant_id_str(PyObject* self) {
    return grant_id_hex(self, nullptr);
}

PyMethodDef grant_id_methods[] = {
    HALVERN_METHOD("from_hex", grant_id_from_hex, METH_VARARGS | METH_KEYWORDS | METH_STATIC,
                   "from_hex(value)\n--\n\nParses a stable hexadecimal grant ID."),
    HALVERN_METHOD("hex", grant_id_hex, METH_NOARGS,
                   "hex($self)\n--\n\nReturns the canonical lowercase hexadecimal ID."),
    {},
};

// No comparison or hash slot is set, so Python falls back to object identity: two GrantId objects
// with the same ID are not equal under `==`. Compare their `hex()` texts instead.
PyType_Slot grant_id_slots[] = {
    {Py_tp_doc, const_cast<char*>("Stable identity of one exact permission request.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<GrantId>)},
    {Py_tp_methods, grant_id_methods},
    {Py_tp_str, reinterpret_cast<void*>(grant_id_str)},
    {},
};

PyType_Spec grant_id_spec_value{"halvern._halvern.GrantId",
                                static_cast<int>(sizeof(Object<GrantId>)), 0, no_constructor_flags,
                                grant_id_slots};

}  // namespace

// These accessors let the class table of the module reach specs that are local to this file. They
// return a reference to the one static spec, not a copy.
PyType_Spec& permission_request_spec() {
    return request_spec;
}
PyType_Spec& local_ipc_endpoint_spec() {
    return endpoint_spec;
}
PyType_Spec& permission_approver_spec() {
    return approver_spec;
}
PyType_Spec& permission_grant_spec() {
    return grant_spec;
}
PyType_Spec& grant_id_spec() {
    return grant_id_spec_value;
}

// Precondition: `object` is a PermissionRequest, which a caller taking it from Python must check
// first, as `approve` does. The reference is mutable so that closing can empty the holder.
RequestValue& request_value(PyObject* object) {
    return value_of<RequestValue>(object);
}
GrantValue& grant_value(PyObject* object) {
    return value_of<GrantValue>(object);
}
const GrantId& grant_id_value(PyObject* object) {
    return value_of<GrantId>(object);
}

// Returns a new reference, or null with the exception set when the type or the object cannot be
// made. The value is moved into the object, which owns it from then on.
PyObject* new_permission_request(PermissionRequest request) {
    PyTypeObject* type = class_type(ClassId::PermissionRequest);
    return type != nullptr ? make_object<RequestValue>(type, std::move(request)) : nullptr;
}

PyObject* new_permission_grant(PermissionGrant grant) {
    PyTypeObject* type = class_type(ClassId::PermissionGrant);
    return type != nullptr ? make_object<GrantValue>(type, std::move(grant)) : nullptr;
}

// Stores the ID by value, so the new object does not depend on the request or text it came from.
PyObject* new_grant_id(const GrantId& id) {
    PyTypeObject* type = class_type(ClassId::GrantId);
    return type != nullptr ? make_object<GrantId>(type, id) : nullptr;
}

// Computes what a profile would need and wraps it as a request; it approves nothing and launches
// nothing. The path runs from TOML text to config, profile, runtime inputs and plan, and the
// plan's request is returned. Each step returns on failure, so the first problem in that order is
// the one raised, and argument errors come before errors in the TOML.
PyObject* permission_request_method(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"toml",          "profile_name", "context",
                                         "tool_id",       "tool_version", "manifest_digest",
                                         "config_digest", nullptr};
        PyObject* toml = nullptr;
        PyObject* profile_name = nullptr;
        PyObject* context = nullptr;
        PyObject* tool_id = nullptr;
        PyObject* tool_version = nullptr;
        PyObject* manifest_digest = nullptr;
        PyObject* config_digest = nullptr;
        if (PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOOOOO:permission_request",
                                        const_cast<char**>(keywords), &toml, &profile_name,
                                        &context, &tool_id, &tool_version, &manifest_digest,
                                        &config_digest) == 0) {
            return nullptr;
        }
        const char* function = "permission_request";
        auto text = text_argument(toml, function, "toml");
        if (!text) {
            return nullptr;
        }
        // The outer optional reports a failed conversion. An empty inner one means no profile was
        // named, and that is left to `resolve_profile`.
        auto name = optional_text_argument(profile_name, function, "profile_name");
        if (!name) {
            return nullptr;
        }
        // The context may be omitted or None; anything else has to be a RuntimeContext before
        // `runtime_paths` reads it.
        PyTypeObject* context_type = class_type(ClassId::RuntimeContext);
        if (context_type == nullptr ||
            !optional_instance_argument(context, context_type, function, "context")) {
            return nullptr;
        }
        // Starts with the default and replaces it when an argument was passed. The condition
        // assigns and tests in one go: a failed conversion leaves `tool` empty and returns. The
        // version below works the same way.
        std::optional<std::string> tool(std::string{default_tool_id});
        if (tool_id != nullptr && !(tool = text_argument(tool_id, function, "tool_id"))) {
            return nullptr;
        }
        std::optional<std::string> version(std::string{default_tool_version});
        if (tool_version != nullptr &&
            !(version = text_argument(tool_version, function, "tool_version"))) {
            return nullptr;
        }
        auto manifest = optional_text_argument(manifest_digest, function, "manifest_digest");
        if (!manifest) {
            return nullptr;
        }
        auto config_text = optional_text_argument(config_digest, function, "config_digest");
        if (!config_text) {
            return nullptr;
        }

        // Parsing and the default digest both use this one text, so the digest describes what was
        // actually parsed, and two sources that normalise alike share it.
        const std::string normalized = normalize_toml_source(*text);
        // None and an omitted context both become null here, so `runtime_paths` sees one form of
        // absence.
        const RuntimePaths paths = runtime_paths(context == Py_None ? nullptr : context);
        // A supplied digest is taken as given. The fallback hashes `default_tool_id` even when the
        // caller passed another `tool_id`, so a host with its own tool must pass its own digest to
        // have it reflected here.
        std::string manifest_value =
            manifest->value_or(halvern::preflight::sha256_digest(default_tool_id));
        std::string config_value =
            config_text->value_or(halvern::preflight::sha256_digest(normalized));

        auto config = halvern_config::Config::from_toml(normalized);
        if (!config) {
            return raise(ErrorClass::Configuration, config.error().message());
        }
        // This error already is a `Failure` with its class, so it is raised as it stands; the
        // errors around it carry text and are given the configuration class here.
        auto profile = resolve_profile(*config, *name);
        if (!profile) {
            return raise(profile.error());
        }
        // The inputs carry the ceiling next to the effective values; both go into the plan below.
        auto inputs = runtime_inputs_with_ceiling(*profile, paths);
        if (!inputs) {
            return raise(ErrorClass::Configuration, inputs.error());
        }
        // The four texts are moved out and must not be read after this. Platform and architecture
        // are those this binding is built for, not values asked of the running machine.
        auto identity = halvern::preflight::PreflightIdentity::create(
            std::move(*tool), std::move(*version), std::move(manifest_value),
            std::move(config_value), halvern_permissions::PlatformId::Macos,
            std::string(target_architecture));
        auto plan = halvern::preflight::PreflightPlan::from_policy_with_ceiling(
            profile->policy, inputs->path_context, inputs->effective, inputs->environment,
            inputs->ceiling, std::move(identity));
        if (!plan) {
            return raise(ErrorClass::Configuration, plan.error().message());
        }
        if (profile->command) {
            // Records the program and leaves the arguments out, in the same lossy UTF-8 form that
            // the launch check applies to the program it compares. A profile without a command
            // keeps the plan as it was.
            plan = halvern::preflight::PreflightPlan::with_process_program(
                std::move(*plan), halvern_text::lossy_utf8(profile->command->command.program()));
            // `plan` was replaced by the result of the call, so the check above no longer covers
            // it.
            if (!plan) {
                return raise(ErrorClass::Configuration, plan.error().message());
            }
        }
        // Just the request leaves this function; the rest of the plan is dropped with it.
        return new_permission_request(std::move(plan->request));
    });
}

}  // namespace halvern_python
