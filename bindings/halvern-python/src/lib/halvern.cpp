// Halvern: the runtime a host creates from a TOML configuration and one of its profiles, and
// the static checks of a document.

#include <halvern_sys/io.hpp>
#include <halvern_sys/try.hpp>
#include <halvern_text/utf8.hpp>

#include "backend.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "halvern_config/config.hpp"
#include "halvern_core/preflight/plan.hpp"
#include "halvern_path/join.hpp"
#include "launch.hpp"
#include "native_resources.hpp"
#include "permission.hpp"
#include "runtime.hpp"
#include "runtime_context.hpp"
#include "runtime_state.hpp"

namespace halvern_python {

using halvern_permissions::PermissionGrant;
using halvern_permissions::PermissionRequest;

// Turns each "\r\n" pair and each lone "\r" into "\n" in one pass: "a\r\nb\rc" becomes "a\nb\nc",
// and "\r\r\n" becomes two newlines. The result is never longer than the input, so the reservation
// is enough. Text that is not empty stays not empty, which the emptiness check in create_runtime
// relies on.
std::string normalize_toml_source(std::string_view text) {
    std::string normalized;
    normalized.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] != '\r') {
            normalized += text[index];
            continue;
        }
        normalized += '\n';
        // Consumes the "\n" of a pair, which would otherwise be copied on the next turn and double
        // the line break. The bound check covers a "\r" at the very end.
        if (index + 1 < text.size() && text[index + 1] == '\n') {
            ++index;
        }
    }
    return normalized;
}

// An absent name and an empty one both select the default profile of the configuration. Resolution
// is always for macOS, and its errors become configuration failures.
std::expected<halvern_config::ResolvedProfile, Failure> resolve_profile(
    const halvern_config::Config& config, const std::optional<std::string>& name) {
    auto profile = HALVERN_TRY(
        name && !name->empty()
            ? config.resolve_for_platform(*name, halvern_config::model::PlatformId::Macos)
            : config.resolve_default_for_platform(halvern_config::model::PlatformId::Macos),
        failure_of(ErrorClass::Configuration));
    return profile;
}

// Chooses the base directories for policy resolution. A context supplies its own current directory
// and minimal path. Without one, the directory of the process is used, or "." when it can't be
// read, and there is no minimal path. The temporary directory comes from the system in both cases.
RuntimePaths runtime_paths(PyObject* context) {
    if (context != nullptr) {
        const RuntimeContextValue& value = runtime_context_value(context);
        return {value.current_directory, value.minimal_path, system_temporary_directory()};
    }
    return {current_directory().value_or("."), std::nullopt, system_temporary_directory()};
}

// Supplies the identity a preflight plan is built for. With a request, all six fields come from it
// and `toml` is not read. Without one, the default tool values are used, the digest of the default
// tool id serves as the manifest digest, and `toml` is hashed as the configuration digest.
// build_runtime passes normalized text, so the same document with "\r\n" or "\n" line endings
// gives the same digest there.
halvern::preflight::PreflightIdentity preflight_identity(const PermissionRequest* request,
                                                         std::string_view toml) {
    if (request != nullptr) {
        return halvern::preflight::PreflightIdentity::create(
            request->tool_id(), request->tool_version(), request->manifest_digest(),
            request->config_digest(), request->platform(), request->architecture());
    }
    return halvern::preflight::PreflightIdentity::create(
        std::string(default_tool_id), std::string(default_tool_version),
        halvern::preflight::sha256_digest(default_tool_id), halvern::preflight::sha256_digest(toml),
        halvern_permissions::PlatformId::Macos, std::string(target_architecture));
}

namespace {

// The arguments that runtime creation takes after its TOML source.
struct CreationArguments {
    std::optional<std::string> profile_name;
    // The three object pointers are borrowed from the arguments of the running call, so this
    // struct must not outlive it.
    PyObject* context = nullptr;  // a RuntimeContext, or null
    PyObject* grant = nullptr;    // a PermissionGrant, or null
    PyObject* request = nullptr;  // a PermissionRequest, or null
};

// Checks and converts the arguments that follow the source. An empty result means that a Python
// error is pending and the caller must return null. The result holds two levels of optional for
// the name: the outer one tells whether conversion worked, the inner one whether there is a name.
std::optional<CreationArguments> creation_arguments(const char* function, PyObject* profile_name,
                                                    PyObject* context, PyObject* grant,
                                                    PyObject* request) {
    auto name = optional_text_argument(profile_name, function, "profile_name");
    if (!name) {
        return std::nullopt;
    }
    // All three types are fetched before any instance check, because a type that can't be created
    // is null and can't be compared against.
    PyTypeObject* context_type = class_type(ClassId::RuntimeContext);
    PyTypeObject* grant_type = class_type(ClassId::PermissionGrant);
    PyTypeObject* request_type = class_type(ClassId::PermissionRequest);
    if (context_type == nullptr || grant_type == nullptr || request_type == nullptr ||
        !optional_instance_argument(context, context_type, function, "context") ||
        !optional_instance_argument(grant, grant_type, function, "grant") ||
        !optional_instance_argument(request, request_type, function, "request")) {
        return std::nullopt;
    }
    // Maps None to null, so later code has a single test for an argument that was not given.
    // check_toml passes null for the grant and the request, and null stays null.
    auto present = [](PyObject* value) { return value == Py_None ? nullptr : value; };
    return CreationArguments{std::move(*name), present(context), present(grant), present(request)};
}

// Steps 6 to 10 of runtime creation, without the interpreter lock.
std::expected<std::shared_ptr<const RuntimeState>, Failure> build_runtime(
    const std::string& toml, const std::optional<std::string>& profile_name,
    const RuntimePaths& paths, const std::string& native_directory,
    std::optional<PermissionGrant> grant, const std::optional<PermissionRequest>& request) {
    // Parsing, profile selection and policy composition run in this order, each on the result of
    // the one before, and the first failure ends the creation.
    const auto config =
        HALVERN_TRY(halvern_config::Config::from_toml(toml), failure_of(ErrorClass::Configuration));
    const auto profile = HALVERN_TRY(resolve_profile(config, profile_name));
    const auto inputs =
        HALVERN_TRY(runtime_inputs_with_ceiling(profile, paths), configuration_failure);

    // Starts from the composed permissions with no authorization recorded. These values stand as
    // they are when approval is disabled; otherwise the block below replaces them before the state
    // is returned.
    auto state = std::make_shared<RuntimeState>(RuntimeState{inputs.path_context, inputs.effective,
                                                             profile.command, std::nullopt, nullptr,
                                                             false, std::nullopt});
    // With approval disabled, no plan is built and a grant that was passed in is not consulted.
    if (profile.approval_mode != halvern_permissions::PermissionMode::Disabled) {
        std::optional<std::string> program;
        if (profile.command) {
            program = halvern_text::lossy_utf8(profile.command->command.program());
        }
        // The plan describes what this profile needs under its ceiling. The grant is later checked
        // against this plan rather than against the request, which contributes only its identity.
        auto plan = halvern::preflight::PreflightPlan::from_policy_with_ceiling(
            profile.policy, inputs.path_context, inputs.effective, inputs.environment,
            inputs.ceiling, preflight_identity(request ? &*request : nullptr, toml));
        // The program joins the plan only when the profile names a command. Otherwise
        // authorized_program stays empty in the state.
        if (plan && program) {
            plan =
                halvern::preflight::PreflightPlan::with_process_program(std::move(*plan), *program);
        }
        // Covers both steps above: a failure to build the plan, or a failure to add the program to
        // it.
        if (!plan) {
            return std::unexpected(permission_failure(plan.error().message()));
        }
        // Checked after the plan, so an invalid policy is reported as such even when no grant was
        // given.
        if (!grant) {
            return std::unexpected(permission_failure(
                "preflight approval is required; call permission_request and pass its trusted "
                "grant"));
        }
        auto authorized =
            HALVERN_TRY(plan->authorize(std::move(*grant)), failure_of(ErrorClass::Permission));
        // The state takes the permissions that authorization returned in place of the composed
        // ones, along with the program and the expiry that belong to the same grant. These fields
        // have to change together, since they describe one approval.
        state->effective = std::move(authorized.effective);
        state->authorized_program = std::move(program);
        state->preflight_authorized = true;
        state->grant_expires_at = authorized.grant.expires_at();
    }

    // The backend comes last, so a profile, policy or grant that is refused never reaches backend
    // creation.
    state->backend = HALVERN_TRY(native_backend(native_directory, profile.gateway));
    return state;
}

// Runtime creation from the TOML text onwards (steps 1 and 3 to 10; the caller has the paths).
PyObject* create_runtime(std::string_view toml, const CreationArguments& arguments,
                         const RuntimePaths& paths) {
    // The normalized text is what gets parsed and hashed from here on, so both see the same bytes.
    std::string normalized = normalize_toml_source(toml);
    if (normalized.empty()) {
        return raise(ErrorClass::Configuration, "TOML must not be empty");
    }
    auto native_directory = native_resource_directory();
    if (!native_directory) {
        return raise(native_directory.error());
    }
    // The grant and the request are copied out of their Python objects while the interpreter lock
    // is held. The build below runs without the lock, when another thread could close those
    // objects. A holder without a value has been closed, and that raises a permission error
    // instead of counting as an argument not given.
    std::optional<PermissionGrant> grant;
    if (arguments.grant != nullptr) {
        const GrantValue& holder = grant_value(arguments.grant);
        if (!holder.value) {
            return raise_closed_permission(grant_kind);
        }
        grant = *holder.value;
    }
    std::optional<PermissionRequest> request;
    if (arguments.request != nullptr) {
        const RequestValue& holder = request_value(arguments.request);
        if (!holder.value) {
            return raise_closed_permission(request_kind);
        }
        request = *holder.value;
    }
    // Parsing, authorization and backend creation touch no Python object, so other Python threads
    // can run meanwhile. Failures come back as plain values and are raised once the lock is held
    // again.
    auto state = without_lock([&] {
        return build_runtime(normalized, arguments.profile_name, paths, *native_directory,
                             std::move(grant), request);
    });
    if (!state) {
        return raise(state.error());
    }
    PyTypeObject* type = class_type(ClassId::Halvern);
    if (type == nullptr) {
        return nullptr;
    }
    // The state sits behind a shared handle: close_runtime empties the handle, while code that
    // already copied the state pointer keeps the state alive.
    auto handle = std::make_shared<RuntimeHandle>();
    handle->state = std::move(*state);
    return make_object<RuntimeObject>(type, std::move(handle));
}

// The five arguments of runtime creation: the TOML source (`toml` or `file`), converted by
// `convert_source`, then the others in signature order.
template <class ConvertSource>
auto creation_call(PyObject* args, PyObject* kwargs, const char* function, const char* source_name,
                   ConvertSource&& convert_source)
    -> std::optional<
        std::pair<typename decltype(convert_source(nullptr))::value_type, CreationArguments>> {
    // The null entry ends the list for Python's parser. In the format, "O|OOOO:from_toml" means
    // one required object and four optional ones, and the text after the colon is the name shown
    // in Python's argument errors.
    const char* keywords[] = {source_name, "profile_name", "context", "grant", "request", nullptr};
    const std::string format = std::string("O|OOOO:") + function;
    PyObject* source = nullptr;
    PyObject* profile_name = nullptr;
    PyObject* context = nullptr;
    PyObject* grant = nullptr;
    PyObject* request = nullptr;
    // Fills in borrowed pointers. Optional arguments that were not given keep their initial null.
    if (PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords),
                                    &source, &profile_name, &context, &grant, &request) == 0) {
        return std::nullopt;
    }
    // The source is converted before the other arguments are checked, so when several are wrong
    // the error about the source is the one raised.
    auto converted = convert_source(source);
    if (!converted) {
        return std::nullopt;
    }
    auto arguments = creation_arguments(function, profile_name, context, grant, request);
    if (!arguments) {
        return std::nullopt;
    }
    return std::pair{std::move(*converted), std::move(*arguments)};
}

// The source text comes directly from the caller, so relative settings have no file to refer to:
// the base directory is that of the context or of the process.
PyObject* from_toml(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto call = creation_call(args, kwargs, "from_toml", "toml", [](PyObject* toml) {
            return text_argument(toml, "from_toml", "toml");
        });
        if (!call) {
            return nullptr;
        }
        auto& [text, arguments] = *call;
        return create_runtime(text, arguments, runtime_paths(arguments.context));
    });
}

// Reads the file and then follows the same path as from_toml, except for the default base
// directory. Without a context, "/srv/app/h.toml" makes "/srv/app" the current directory of the
// runtime.
PyObject* from_toml_file(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        auto call = creation_call(args, kwargs, "from_toml_file", "file", [](PyObject* file) {
            return path_argument(file, "from_toml_file", "file");
        });
        if (!call) {
            return nullptr;
        }
        auto& [path, arguments] = *call;
        // Made absolute before the read, so that the file opened and the parent directory taken
        // below come from one and the same path.
        auto absolute = absolute_path(std::move(path), "file");
        if (!absolute) {
            return raise(absolute.error());
        }
        // File access can block, so it runs without the interpreter lock. The lambda returns plain
        // text as its error, and each failure inside it is raised as a configuration error.
        auto text = without_lock([&]() -> std::expected<std::string, std::string> {
            // The system call would read the path only up to a NUL and open another file.
            if (absolute->find('\0') != std::string::npos) {
                return std::unexpected("file path must not contain a NUL character");
            }
            auto bytes = HALVERN_TRY(halvern_sys::read_file(*absolute), message_of);
            // The bytes are checked here because they have not passed through a Python string, and
            // the later steps treat them as UTF-8 text.
            if (!halvern_text::is_valid_utf8(bytes)) {
                return std::unexpected("stream did not contain valid UTF-8");
            }
            return bytes;
        });
        if (!text) {
            return raise(ErrorClass::Configuration, text.error());
        }
        RuntimePaths paths = runtime_paths(arguments.context);
        // An explicit context wins over the location of the file. If the path has no parent, the
        // directory of the process stays in place.
        if (arguments.context == nullptr) {
            if (auto parent = halvern_path::parent_directory(*absolute)) {
                paths.current_directory = std::move(*parent);
            }
        }
        return create_runtime(*text, arguments, paths);
    });
}

// Runs the first three steps of build_runtime and stops there. No grant is needed, no preflight
// plan is built and no backend is created, so success says nothing about approval or about the
// native resources.
PyObject* check_toml(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"toml", "profile_name", "context", nullptr};
        PyObject* toml = nullptr;
        PyObject* profile_name = nullptr;
        PyObject* context = nullptr;
        if (PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:check_toml",
                                        const_cast<char**>(keywords), &toml, &profile_name,
                                        &context) == 0) {
            return nullptr;
        }
        auto text = text_argument(toml, "check_toml", "toml");
        if (!text) {
            return nullptr;
        }
        // Shares the argument checks of runtime creation. The null grant and request stand for
        // arguments this method does not accept.
        auto arguments = creation_arguments("check_toml", profile_name, context, nullptr, nullptr);
        if (!arguments) {
            return nullptr;
        }
        const RuntimePaths paths = runtime_paths(arguments->context);
        auto checked = without_lock([&]() -> std::expected<void, Failure> {
            const auto config = HALVERN_TRY(halvern_config::Config::from_toml(*text),
                                            failure_of(ErrorClass::Configuration));
            const auto profile = HALVERN_TRY(resolve_profile(config, arguments->profile_name));
            // The composed inputs are dropped; only whether composition fails matters.
            HALVERN_TRY(runtime_inputs_with_ceiling(profile, paths), configuration_failure);
            return {};
        });
        if (!checked) {
            return raise(checked.error());
        }
        return none();
    });
}

// Parses the whole document, so an invalid configuration raises an error instead of giving a
// partial list. No profile is resolved for a platform here.
PyObject* profile_names(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"toml", nullptr};
        PyObject* toml = nullptr;
        if (PyArg_ParseTupleAndKeywords(args, kwargs, "O:profile_names",
                                        const_cast<char**>(keywords), &toml) == 0) {
            return nullptr;
        }
        auto text = text_argument(toml, "profile_names", "toml");
        if (!text) {
            return nullptr;
        }
        if (text->empty()) {
            return raise(ErrorClass::Configuration, "TOML must not be empty");
        }
        auto config = halvern_config::Config::from_toml(*text);
        if (!config) {
            return raise(ErrorClass::Configuration, config.error().message());
        }
        Ref names = Ref::steal(PyList_New(0));
        if (!names) {
            return nullptr;
        }
        // The profiles are keyed in ascending byte order.
        for (const auto& [name, profile] : config->profiles()) {
            // Appending takes a new reference, so the one held by text_name is dropped at the end
            // of each turn. On failure, the Ref of the list frees the names collected so far.
            Ref text_name = Ref::steal(new_text(name));
            if (!text_name || PyList_Append(names.get(), text_name.get()) != 0) {
                return nullptr;
            }
        }
        // Hands the only owned reference to the caller; returning get() would give out an object
        // that is freed on return.
        return names.release();
    });
}

PyObject* runtime_native_target(PyObject*, PyObject*) {
    return guarded([] { return new_text(native_target); });
}

// Can be called again: the first call leaves a null state in the handle, and later calls move out
// that null and return None. A poisoned mutex raises a process error and leaves the state where it
// is.
PyObject* close_runtime(PyObject* self) {
    RuntimeHandle& handle = *value_of<RuntimeObject>(self);
    std::shared_ptr<const RuntimeState> released;
    {
        // The guard's scope covers only the move. The state is destroyed after the mutex is
        // released, so a slow backend teardown doesn't block other users of the handle.
        PoisonableMutex::Guard guard(handle.mutex);
        if (guard.poisoned()) {
            return raise(ErrorClass::Process, "runtime is poisoned");
        }
        released = std::move(handle.state);
    }
    // The state, and with it the backend, goes when its last holder lets go: launches in
    // progress keep their own reference.
    released.reset();
    return none();
}

// Static methods get null in place of self, which is why the factories and checks leave their
// first parameter unnamed.
constexpr int static_method = METH_VARARGS | METH_KEYWORDS | METH_STATIC;

// Signature lines ending in "--" and a blank line are parsed by Python into `__text_signature__`,
// so each must stay in step with the keywords and defaults its function really parses.
PyMethodDef runtime_methods[] = {
    HALVERN_METHOD("from_toml", from_toml, static_method,
                   "from_toml(toml, profile_name=None, context=None, grant=None, request=None)\n"
                   "--\n\nCreates a native runtime from TOML and the selected profile."),
    HALVERN_METHOD(
        "from_toml_file", from_toml_file, static_method,
        "from_toml_file(file, profile_name=None, context=None, grant=None, request=None)\n"
        "--\n\nReads a TOML file and creates a runtime using its parent directory."),
    HALVERN_METHOD("check_toml", check_toml, static_method,
                   "check_toml(toml, profile_name=None, context=None)\n--\n\nChecks TOML parsing, "
                   "profile resolution, and policy composition."),
    HALVERN_METHOD("profile_names", profile_names, static_method,
                   "profile_names(toml)\n--\n\nReturns validated profile names in deterministic "
                   "lexical order."),
    HALVERN_METHOD("permission_request", permission_request_method, static_method,
                   "permission_request(toml, profile_name=None, context=None, "
                   "tool_id=\"halvern-python\", tool_version=\"0.6.0\", manifest_digest=None, "
                   "config_digest=None)\n--\n\nReturns the shared typed preflight request for a "
                   "TOML profile."),
    HALVERN_METHOD("native_target", runtime_native_target, METH_NOARGS | METH_STATIC,
                   "native_target()\n--\n\nReturns the native resource target selected by this "
                   "interpreter."),
    HALVERN_METHOD("launch", launch_method, METH_VARARGS | METH_KEYWORDS,
                   "launch($self, argv=None)\n--\n\nLaunches the profile command, or an explicit "
                   "argv when supplied."),
    HALVERN_CLOSE_METHODS(
        close_runtime,
        "close($self)\n--\n\nReleases the runtime handle. Existing process objects "
        "remain owned by\ntheir own native child boundary."),
    {},
};

// Python reads the slots until the empty entry, so new slots go before it.
PyType_Slot runtime_slots[] = {
    {Py_tp_doc, const_cast<char*>("A reusable resolved Halvern runtime.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_object<RuntimeObject>)},
    {Py_tp_methods, runtime_methods},
    {},
};

// The size must be that of the full Python object, header included, since Python allocates
// instances from it. Direct construction is disallowed, so in the code here instances come from
// create_runtime through the two factories.
PyType_Spec runtime_spec{"halvern._halvern.Halvern",
                         static_cast<int>(sizeof(Object<RuntimeObject>)), 0, no_constructor_flags,
                         runtime_slots};

}  // namespace

// The description itself is local to this source file, so other code reaches it only through this
// function.
PyType_Spec& halvern_spec() {
    return runtime_spec;
}

}  // namespace halvern_python
