// The names, factories and texts of the helper error.
#include "halvern_macos/process/launchd/error.hpp"

#include <fmt/format.h>
#include <sys/wait.h>

#include <cstring>

#include "halvern_sys/kind_text.hpp"
#include "inner_message.hpp"

namespace halvern_macos::process::launchd {

namespace {

using Kind = LaunchError::Kind;

// The transparent kinds show their inner error's message unchanged.
constexpr auto kTexts = std::to_array<halvern_sys::KindText<Kind>>({
    {Kind::Storage, "Storage", "{inner}"},
    {Kind::Io, "Io", "macOS helper {operation} failed: {inner}"},
    {Kind::Protocol, "Protocol", "{inner}"},
    {Kind::Field, "Field", "{inner}"},
    {Kind::Coalition, "Coalition", "{inner}"},
    {Kind::Gateway, "Gateway", "{inner}"},
    {Kind::HelperPath, "HelperPath",
     "helper executable path is not a UTF-8 regular absolute file: {path:?}"},
    {Kind::Launchctl, "Launchctl", "launchctl {operation} failed: {status}"},
    {Kind::Timeout, "Timeout", "macOS helper {operation} exceeded its deadline"},
    {Kind::UnexpectedResponse, "UnexpectedResponse",
     "macOS helper returned a response incompatible with the current launch phase"},
    {Kind::Remote, "Remote",
     "macOS helper failed at {stage} (native code {native_code}): {detail}"},
    {Kind::RecoveryOwned, "RecoveryOwned", "the macOS helper command is owned by recovery"},
});
// The same seven names are passed by message(); a placeholder added to a text has to be added in
// both places.
static_assert(halvern_sys::well_formed(kTexts, {"inner", "operation", "status", "path", "stage",
                                                "native_code", "detail"}));

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points out a new
// operation. The empty view is reached only by a value outside the listed ones.
std::string_view operation_name(Operation operation) {
    switch (operation) {
        case Operation::Configuration:
            return "Configuration";
        case Operation::Identity:
            return "Identity";
        case Operation::Bootstrap:
            return "Bootstrap";
        case Operation::Bootout:
            return "Bootout";
        case Operation::Transport:
            return "Transport";
        case Operation::StandardStreams:
            return "StandardStreams";
        case Operation::ProcessStart:
            return "ProcessStart";
        case Operation::ProcessWait:
            return "ProcessWait";
        case Operation::Cleanup:
            return "Cleanup";
    }
    return {};
}

// Takes the raw status from wait, not an exit code: 256 gives "exit status: 1", 9 gives "signal: 9
// (SIGKILL)", and 139 gives "signal: 11 (SIGSEGV) (core dumped)".
std::string wait_status_text(int raw_status) {
    if (WIFEXITED(raw_status)) {
        return fmt::format("exit status: {}", WEXITSTATUS(raw_status));
    }
    if (WIFSIGNALED(raw_status)) {
        const int signal = WTERMSIG(raw_status);
        // The abbreviation comes without its SIG prefix, which is added below, and is null for a
        // signal without a name; then only the number is shown.
        const char* name = ::sigabbrev_np(signal);
        return fmt::format("signal: {}{}{}", signal,
                           name != nullptr ? fmt::format(" (SIG{})", name) : std::string(),
                           WCOREDUMP(raw_status) ? " (core dumped)" : "");
    }
    if (WIFSTOPPED(raw_status)) {
        return fmt::format("stopped (not terminated) by signal: {}", WSTOPSIG(raw_status));
    }
    return fmt::format("unrecognised wait status: {} {:#x}", raw_status, raw_status);
}

// The source must go into inner_ as an IoError, because cause_message() reads it back as that type
// for this kind.
LaunchError LaunchError::io(Operation operation, halvern_sys::IoError source) {
    LaunchError error(Kind::Io);
    error.operation_ = operation;
    error.inner_ = std::move(source);
    return error;
}

LaunchError LaunchError::helper_path(std::string path) {
    LaunchError error(Kind::HelperPath);
    error.text_ = std::move(path);
    return error;
}

// The status stays in its raw wait form: Job::remove() and vanished() take it apart with WIFEXITED
// and WEXITSTATUS, which an already decoded exit code would mislead.
LaunchError LaunchError::launchctl(Operation operation, int raw_status) {
    LaunchError error(Kind::Launchctl);
    error.operation_ = operation;
    error.status_ = raw_status;
    return error;
}

LaunchError LaunchError::timeout(Operation operation) {
    LaunchError error(Kind::Timeout);
    error.operation_ = operation;
    return error;
}

// The detail shares text_ with the path of helper_path(); the kind tells which of the two it is.
LaunchError LaunchError::remote(protocol::Stage stage, std::optional<std::int32_t> native_code,
                                std::string detail) {
    LaunchError error(Kind::Remote);
    error.stage_ = stage;
    error.native_code_ = native_code;
    error.text_ = std::move(detail);
    return error;
}

// Every field is computed for every kind, so the status is rendered even where none was set, and
// text_ is offered both as path and as detail. The text of the kind decides what appears. A native
// code of 5 shows as "Some(5)", an absent one as "None".
std::string LaunchError::message() const {
    return halvern_sys::render(
        kTexts, kind_, halvern_sys::field("inner", inner_message(inner_)),
        halvern_sys::field("operation", operation_name(operation_)),
        halvern_sys::field("status", wait_status_text(status_)), halvern_sys::field("path", text_),
        halvern_sys::field("stage", protocol::stage_name(stage_)),
        halvern_sys::field("native_code",
                           native_code_ ? fmt::format("Some({})", *native_code_) : "None"),
        halvern_sys::field("detail", text_));
}

// Gives the error one level below the one message() shows. Storage and coalition errors may have
// no cause, which yields nothing, as do the kinds left to the default.
std::optional<std::string> LaunchError::cause_message() const {
    // Turns a null cause pointer into an empty optional, so the cases below need no check of their
    // own.
    const auto io_text = [](const halvern_sys::IoError* error) {
        return error != nullptr ? std::optional<std::string>(error->message()) : std::nullopt;
    };
    // Each case names the type held for its kind and uses the result unchecked, so a factory that
    // stored another type under that kind would break this switch.
    switch (kind_) {
        case Kind::Storage:
            return io_text(inner<storage::StorageError>()->cause());
        case Kind::Io:
            return inner<halvern_sys::IoError>()->message();
        case Kind::Protocol:
            return inner<protocol::ProtocolError>()->cause_message();
        case Kind::Coalition:
            return io_text(inner<coalition::CoalitionError>()->cause());
        default:
            return std::nullopt;
    }
}

}  // namespace halvern_macos::process::launchd
