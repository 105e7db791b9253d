// The factories and texts of the macOS backend error.
#include "halvern_macos/backend/error.hpp"

#include <cassert>

#include "halvern_sys/kind_text.hpp"
#include "inner_message.hpp"

namespace halvern_macos::error {

namespace {

using Kind = MacosBackendError::Kind;

// The transparent kinds show their inner error's message unchanged.
constexpr auto kTexts = std::to_array<halvern_sys::KindText<Kind>>({
    {Kind::Helper, "Helper", "{inner}"},
    {Kind::Contract, "Contract", "{inner}"},
    {Kind::Filesystem, "Filesystem", "{inner}"},
    {Kind::Network, "Network", "{inner}"},
    {Kind::SeatbeltProfile, "SeatbeltProfile", "{inner}"},
    {Kind::ProcessStart, "ProcessStart", "failed to start macOS Seatbelt process: {inner}"},
    {Kind::ParentDeathChannel, "ParentDeathChannel",
     "failed to create macOS sandbox parent-death channel: {inner}"},
    {Kind::ProcessWait, "ProcessWait", "failed to wait for macOS sandbox boundary: {inner}"},
    {Kind::BoundaryOwnedByRecovery, "BoundaryOwnedByRecovery",
     "macOS sandbox boundary is owned by its recovery owner"},
    {Kind::ProcessTimedOut, "ProcessTimedOut",
     "the macOS sandboxed command exceeded its prepared timeout"},
    {Kind::TimeoutWatchdogSetup, "TimeoutWatchdogSetup",
     "failed to start macOS command-timeout watchdog: {inner}"},
    {Kind::TimeoutWatchdogPanicked, "TimeoutWatchdogPanicked",
     "macOS command-timeout watchdog panicked"},
    {Kind::TimeoutWatchdogLockPoisoned, "TimeoutWatchdogLockPoisoned",
     "macOS command-timeout watchdog synchronization is poisoned"},
    {Kind::TimeoutOutOfRange, "TimeoutOutOfRange",
     "macOS sandbox timeout cannot be represented by a native deadline: {timeout_ms} ms"},
    {Kind::BoundaryTerminationUnconfirmed, "BoundaryTerminationUnconfirmed",
     "could not confirm termination of the complete macOS sandbox process group"},
    {Kind::ProcessGroup, "ProcessGroup", "macOS sandbox process-group operation failed: {inner}"},
    {Kind::VersionedProcessSignallingUnavailable, "VersionedProcessSignallingUnavailable",
     "macOS does not provide proc_signal_with_audittoken for generation-bound process cleanup"},
    {Kind::ProcessGroupPidOutOfRange, "ProcessGroupPidOutOfRange",
     "macOS sandbox process ID {pid} is outside the native pid_t range"},
    {Kind::ProcessGroupIdInvalid, "ProcessGroupIdInvalid",
     "macOS sandbox returned an invalid zero process-group ID"},
    {Kind::EnvironmentPreparation, "EnvironmentPreparation",
     "failed to prepare the macOS command environment: {inner}"},
    {Kind::SeatbeltExecutable, "SeatbeltExecutable",
     "failed to inspect Seatbelt executable {path:?}: {inner}"},
    {Kind::SeatbeltExecutableSymlink, "SeatbeltExecutableSymlink",
     "Seatbelt executable must not be a symbolic link: {path:?}"},
    {Kind::SeatbeltExecutableNotRegular, "SeatbeltExecutableNotRegular",
     "Seatbelt executable is not a regular file: {path:?}"},
    {Kind::UnsupportedCapability, "UnsupportedCapability",
     "macOS backend cannot safely lower requested capability: {capability}"},
});
// The five names are the ones message() passes to render, so a text that uses a new placeholder
// needs its name both here and there.
static_assert(halvern_sys::well_formed(kTexts,
                                       {"inner", "path", "timeout_ms", "pid", "capability"}));

using halvern_backend_api::model::BackendContractError;
using halvern_sys::IoError;

// Returns the text below the contract error, copied out so that the result does not depend on the
// error's lifetime. A contract error without a cause gives nullopt, which ends the chain.
std::optional<std::string> contract_cause(const BackendContractError& error) {
    const auto* cause = error.cause();
    return cause != nullptr ? std::optional<std::string>(cause->message()) : std::nullopt;
}

// An absent error gives nullopt rather than an empty string, so a caller can tell "no cause" from
// a cause with no text.
std::optional<std::string> io_text(const std::optional<IoError>& error) {
    return error ? std::optional<std::string>(error->message()) : std::nullopt;
}

// A wrapped contract error is shown unchanged by the filesystem error, and that one is shown
// unchanged by the backend error. Its message is therefore already the outermost text, and the
// cause has to be taken one level further down or the same sentence would appear twice.
std::optional<std::string> filesystem_cause(const MacosFilesystemError& error) {
    if (const auto* contract = error.backend_contract()) {
        return contract_cause(*contract);
    }
    return io_text(error.cause());
}

// Looks for a contract error, then a gateway error, then an I/O error, and the first one present
// decides the answer. As with filesystem errors, a contract is skipped over to its own cause,
// while a gateway or I/O error is itself the cause.
std::optional<std::string> network_cause(const MacosNetworkError& error) {
    if (const auto* contract = error.backend_contract()) {
        return contract_cause(*contract);
    }
    if (error.gateway_source()) {
        return error.gateway_source()->message();
    }
    return io_text(error.io_source());
}

// Used by assertions only, so a release build without them leaves these two unused.
[[maybe_unused]] bool has_only_io_field(MacosBackendError::Kind kind) {
    using Kind = MacosBackendError::Kind;
    // The texts of these kinds have {inner} as their only placeholder. SeatbeltExecutable also
    // carries an IoError but is left out because its text needs a path too, which with_io() could
    // not supply.
    return kind == Kind::ProcessStart || kind == Kind::ParentDeathChannel ||
           kind == Kind::ProcessWait || kind == Kind::TimeoutWatchdogSetup ||
           kind == Kind::ProcessGroup;
}

[[maybe_unused]] bool has_no_fields(MacosBackendError::Kind kind) {
    using Kind = MacosBackendError::Kind;
    // The texts of these kinds have no placeholder, so the kind alone is enough to render them. A
    // kind whose text gains a placeholder must leave this list and get a factory that sets the
    // field.
    return kind == Kind::BoundaryOwnedByRecovery || kind == Kind::ProcessTimedOut ||
           kind == Kind::TimeoutWatchdogPanicked || kind == Kind::TimeoutWatchdogLockPoisoned ||
           kind == Kind::BoundaryTerminationUnconfirmed ||
           kind == Kind::VersionedProcessSignallingUnavailable ||
           kind == Kind::ProcessGroupIdInvalid;
}

}  // namespace

MacosBackendError MacosBackendError::with_io(Kind kind, IoError source) {
    // Every other kind has fields of its own, which its factory sets.
    assert(has_only_io_field(kind));
    // The IoError becomes the inner error, so message() shows it through {inner} and
    // cause_message() finds it in its default branch.
    return MacosBackendError(kind, std::move(source));
}

MacosBackendError MacosBackendError::of(Kind kind) {
    // The check disappears under NDEBUG. There a kind with fields would still be built, but with
    // those fields left as the constructor sets them, and its text would show values nobody
    // supplied.
    assert(has_no_fields(kind));
    return MacosBackendError(kind);
}

// The value is held in 128 bits, so a timeout too large for 64 bits, such as 18446744073709551616
// ms, is kept as it was requested and not cut down before it is reported.
MacosBackendError MacosBackendError::timeout_out_of_range(uint128 timeout_ms) {
    MacosBackendError error(Kind::TimeoutOutOfRange);
    error.timeout_ms_ = timeout_ms;
    return error;
}

// The ID stays unsigned because pid_t is a signed 32-bit type on macOS: 3000000000 lies above its
// maximum of 2147483647, and converting it first would put a negative number in the text.
MacosBackendError MacosBackendError::process_group_pid_out_of_range(std::uint32_t pid) {
    MacosBackendError error(Kind::ProcessGroupPidOutOfRange);
    error.pid_ = pid;
    return error;
}

// The text needs both the path and the I/O error, so both are required here. cause_message() has
// no case of its own for this kind and reaches the IoError through its default branch.
MacosBackendError MacosBackendError::seatbelt_executable(std::string path, IoError source) {
    MacosBackendError error(Kind::SeatbeltExecutable, std::move(source));
    error.path_ = std::move(path);
    return error;
}

// Nothing failed in the system here, the link itself is the reason for refusal, so there is no
// inner error and cause_message() gives nullopt.
MacosBackendError MacosBackendError::seatbelt_executable_symlink(std::string path) {
    MacosBackendError error(Kind::SeatbeltExecutableSymlink);
    error.path_ = std::move(path);
    return error;
}

// Like the symlink case this holds a path and no inner error. An inspection that itself failed
// belongs in seatbelt_executable(), which keeps the system's reason.
MacosBackendError MacosBackendError::seatbelt_executable_not_regular(std::string path) {
    MacosBackendError error(Kind::SeatbeltExecutableNotRegular);
    error.path_ = std::move(path);
    return error;
}

// The capability is stored as given and only turned into text when message() runs.
MacosBackendError MacosBackendError::unsupported_capability(
    halvern_backend_api::model::BackendCapability capability) {
    MacosBackendError error(Kind::UnsupportedCapability);
    error.capability_ = capability;
    return error;
}

// Every field is passed whatever the kind, and the placeholders in the kind's text decide which
// are shown: a pid of 3000000000 gives "macOS sandbox process ID 3000000000 is outside the native
// pid_t range". Since to_text() runs for all kinds, capability_ must hold a value it accepts even
// when the text has no {capability}.
std::string MacosBackendError::message() const {
    return halvern_sys::render(
        kTexts, kind_, halvern_sys::field("inner", inner_message(inner_)),
        halvern_sys::field("path", path_), halvern_sys::field("timeout_ms", timeout_ms_),
        halvern_sys::field("pid", pid_),
        halvern_sys::field("capability", halvern_backend_api::model::to_text(capability_)));
}

// Gives the text one level below message(). A transparent kind already shows its inner error's
// message, so its answer is that inner error's cause; a kind with a sentence of its own answers
// with the inner error's message.
std::optional<std::string> MacosBackendError::cause_message() const {
    switch (kind_) {
        case Kind::Helper:
            // The pointer is used without a check, here and in the cases below, so a kind named in
            // this switch must be built with exactly the inner type its case asks for.
            return inner<process::launchd::LaunchError>()->cause_message();
        case Kind::Contract:
            return contract_cause(*inner<BackendContractError>());
        case Kind::Filesystem:
            return filesystem_cause(*inner<MacosFilesystemError>());
        case Kind::Network:
            return network_cause(*inner<MacosNetworkError>());
        case Kind::SeatbeltProfile:
            return io_text(inner<SeatbeltProfileError>()->cause());
        case Kind::EnvironmentPreparation:
            // This kind puts its own words before {inner}, so the command error's message is the
            // cause here and not its repetition.
            return inner<halvern_command::error::CommandError>()->message();
        default:
            // Covers the kinds that hold an IoError, such as ProcessStart, and those that hold
            // nothing, such as ProcessTimedOut, which fall through to nullopt. A new kind with
            // another inner type needs its own case, or its cause is silently dropped.
            if (const auto* source = inner<IoError>()) {
                return source->message();
            }
            return std::nullopt;
    }
}

}  // namespace halvern_macos::error
