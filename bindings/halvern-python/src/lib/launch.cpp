/*
 * Turns a Python `launch` call into a running child process. `launch_method` holds the interpreter
 * lock while it converts the arguments, takes a shared copy of the runtime's state and captures
 * the host environment, then gives the lock up for `launch_child`. That builds the request through
 * `command_request`, applies the grant's expiry and program rules, and starts the backend. The
 * order matters: whatever needs Python is finished before the lock is released, and the state copy
 * keeps the runtime's data alive should the runtime be closed meanwhile.
 */
#include "launch.hpp"

#include <halvern_sys/try.hpp>
#include <halvern_text/utf8.hpp>
#include <memory>
#include <utility>

#include "errors.hpp"
#include "halvern_backend_api/host_environment.hpp"
#include "halvern_backend_api/request.hpp"
#include "halvern_command/command.hpp"
#include "halvern_core/preflight/error.hpp"
#include "halvern_macos/process/protocol/records.hpp"
#include "halvern_permissions/clock.hpp"
#include "process.hpp"

namespace halvern_python {

using halvern_command::command::CommandSpec;
using halvern_command::request::CommandRequest;

std::expected<CommandRequest, std::string> command_request(const RuntimeState& state,
                                                           std::vector<std::string> argv) {
    // An empty vector selects the profile command as a whole, arguments included, and returns a
    // copy, so the shared state stays unchanged.
    if (argv.empty()) {
        if (!state.profile_command) {
            return std::unexpected("profile has no command; pass a non-empty argv");
        }
        return *state.profile_command;
    }
    // Moving the first element out leaves the vector's length alone, so the arguments still start
    // at index 1: `{"/bin/ls", "-l"}` gives the program `/bin/ls` and the arguments `{"-l"}`.
    std::string program = std::move(argv.front());
    HALVERN_TRY(halvern_command::command::validate_program(program), message_of);
    auto spec = CommandSpec::create(std::move(program));
    if (spec) {
        spec = CommandSpec::with_args(
            std::move(*spec), std::vector<std::string>(std::make_move_iterator(argv.begin() + 1),
                                                       std::make_move_iterator(argv.end())));
    }
    // Reached by a failure of either `create` or `with_args`, since both leave their error in
    // `spec`.
    if (!spec) {
        return std::unexpected(spec.error().message());
    }
    CommandRequest request(std::move(*spec));
    if (!state.profile_command) {
        return request;
    }
    // What the profile says about how its command runs holds for every program it launches.
    const CommandRequest& profile = *state.profile_command;
    request = CommandRequest::with_environment(std::move(request), profile.environment);
    request.stdin = profile.stdin;
    request.stdout = profile.stdout;
    request.stderr = profile.stderr;
    request.timeout = profile.timeout;
    if (profile.working_directory) {
        // Setting the directory can be refused, unlike the fields above, so it comes last and its
        // error goes out as text.
        return HALVERN_TRY(
            CommandRequest::with_working_directory(std::move(request), *profile.working_directory),
            message_of);
    }
    return request;
}

namespace {

constexpr const char* bound_program_text =
    "preflight grant is bound to the profile command; prepare and authorize the requested argv "
    "first";

// Adapts the bare text of `command_request` to a `Failure`, so HALVERN_TRY can use it as its error
// mapping.
Failure launch_failure(std::string message) {
    return {ErrorClass::Launch, std::move(message)};
}

// Everything after the runtime's state was copied, without the interpreter lock.
std::expected<std::shared_ptr<ChildState>, Failure> launch_child(
    std::shared_ptr<const RuntimeState> state, std::vector<std::string> argv,
    const halvern_backend_api::execution::HostEnvironment& environment) {
    const auto request = HALVERN_TRY(command_request(*state, std::move(argv)), launch_failure);
    // The grant's expiry holds for the runtime's whole life: a runtime made just before it would
    // otherwise launch under an expired grant for as long as the host keeps it.
    if (state->preflight_authorized && state->grant_expires_at &&
        halvern_permissions::system_unix_clock().now_seconds() >= *state->grant_expires_at) {
        // The bound is inclusive: a grant expiring at 1000 still launches at 999 and is refused at
        // 1000. A grant without an expiry skips this test.
        return std::unexpected(
            permission_failure(halvern::preflight::PreflightError(
                                   halvern::preflight::PreflightError::Kind::GrantExpired)
                                   .message()));
    }
    // A grant authorises the program it was asked for; the arguments are the host's.
    if (state->preflight_authorized &&
        (!state->authorized_program ||
         *state->authorized_program != halvern_text::lossy_utf8(request.command.program()))) {
        // Also reached when the runtime is authorized but records no program, so such a runtime
        // launches nothing. The profile's own command goes through the same comparison.
        return std::unexpected(permission_failure(bound_program_text));
    }
    auto child = HALVERN_TRY(state->backend->launch(halvern_backend_api::model::BackendRequest(
                                                        request, state->effective),
                                                    state->path_context, &environment),
                             failure_of(ErrorClass::Launch));
    // The streams are taken while `child` still refers to the process; the next statement moves it
    // away.
    auto stdin_writer = child->take_stdin();
    auto stdout_reader = child->take_stdout();
    auto stderr_reader = child->take_stderr();
    return std::make_shared<ChildState>(std::move(child), std::move(stdin_writer),
                                        std::move(stdout_reader), std::move(stderr_reader));
}

}  // namespace

PyObject* launch_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* keywords[] = {"argv", nullptr};
        PyObject* argv_object = nullptr;
        if (PyArg_ParseTupleAndKeywords(args, kwargs, "|O:launch", const_cast<char**>(keywords),
                                        &argv_object) == 0) {
            return nullptr;
        }
        std::vector<std::string> argv;
        // An omitted argument and None both leave `argv` empty, which later selects the profile
        // command.
        if (argv_object != nullptr && argv_object != Py_None) {
            // Refused as soon as it cannot fit the helper's frame, before the rest is copied.
            halvern_macos::process::protocol::FrameBudget budget;
            auto texts =
                text_sequence_argument(argv_object, "launch", "argv", [&](std::size_t bytes) {
                    // Called with the size of each text. Returning false stops the conversion with
                    // the exception already set, so the caller below only has to return null.
                    if (budget.admit(bytes)) {
                        return true;
                    }
                    raise(ErrorClass::Launch, budget.refusal().message());
                    return false;
                });
            if (!texts) {
                return nullptr;
            }
            argv = std::move(*texts);
        }
        // The handle's mutex is held just long enough to copy the pointer, not during the launch,
        // so another thread can use or close the handle while the child starts.
        std::shared_ptr<const RuntimeState> state;
        {
            RuntimeHandle& handle = *value_of<RuntimeObject>(self);
            PoisonableMutex::Guard guard(handle.mutex);
            if (guard.poisoned()) {
                return raise(ErrorClass::Launch, "runtime is poisoned");
            }
            if (!handle.state) {
                return raise(ErrorClass::Launch, "runtime is closed");
            }
            state = handle.state;
        }
        // Python changes the process environment only while it holds the interpreter lock, so
        // the command's inherited variables are read here, whole, before the lock is released.
        const auto environment = halvern_backend_api::execution::capture_host_environment();
        // Nothing in this lambda may touch a Python object, because the interpreter lock is not
        // held. Errors therefore come back as a `Failure` and become an exception after the lock
        // is taken again.
        auto launched = without_lock(
            [&] { return launch_child(std::move(state), std::move(argv), environment); });
        if (!launched) {
            return raise(launched.error());
        }
        return new_sandbox_process(std::move(*launched));
    });
}

}  // namespace halvern_python
