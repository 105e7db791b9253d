// The factories and texts of the macOS backend error.
#include "halvern_macos/backend/error.hpp"

#include <fmt/format.h>

#include <cassert>

#include "halvern_text/quote.hpp"

namespace halvern_macos::error {

namespace {

using halvern_backend_api::model::BackendContractError;
using halvern_sys::IoError;

std::optional<std::string> contract_cause(const BackendContractError& error) {
    const auto* cause = error.cause();
    return cause != nullptr ? std::optional<std::string>(cause->message()) : std::nullopt;
}

std::optional<std::string> io_text(const std::optional<IoError>& error) {
    return error ? std::optional<std::string>(error->message()) : std::nullopt;
}

std::optional<std::string> filesystem_cause(const MacosFilesystemError& error) {
    if (const auto* contract = error.backend_contract()) {
        return contract_cause(*contract);
    }
    return io_text(error.cause());
}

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
    return kind == Kind::ProcessStart || kind == Kind::ParentDeathChannel ||
           kind == Kind::ProcessWait || kind == Kind::TimeoutWatchdogSetup ||
           kind == Kind::ProcessGroup;
}

[[maybe_unused]] bool has_no_fields(MacosBackendError::Kind kind) {
    using Kind = MacosBackendError::Kind;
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
    return MacosBackendError(kind, std::move(source));
}

MacosBackendError MacosBackendError::of(Kind kind) {
    assert(has_no_fields(kind));
    return MacosBackendError(kind);
}

MacosBackendError MacosBackendError::timeout_out_of_range(uint128 timeout_ms) {
    MacosBackendError error(Kind::TimeoutOutOfRange);
    error.timeout_ms_ = timeout_ms;
    return error;
}

MacosBackendError MacosBackendError::process_group_pid_out_of_range(std::uint32_t pid) {
    MacosBackendError error(Kind::ProcessGroupPidOutOfRange);
    error.pid_ = pid;
    return error;
}

MacosBackendError MacosBackendError::seatbelt_executable(std::string path, IoError source) {
    MacosBackendError error(Kind::SeatbeltExecutable, std::move(source));
    error.path_ = std::move(path);
    return error;
}

MacosBackendError MacosBackendError::seatbelt_executable_symlink(std::string path) {
    MacosBackendError error(Kind::SeatbeltExecutableSymlink);
    error.path_ = std::move(path);
    return error;
}

MacosBackendError MacosBackendError::seatbelt_executable_not_regular(std::string path) {
    MacosBackendError error(Kind::SeatbeltExecutableNotRegular);
    error.path_ = std::move(path);
    return error;
}

MacosBackendError MacosBackendError::unsupported_capability(
    halvern_backend_api::model::BackendCapability capability) {
    MacosBackendError error(Kind::UnsupportedCapability);
    error.capability_ = capability;
    return error;
}

std::string MacosBackendError::message() const {
    const auto io = [this] {
        const auto* source = inner<IoError>();
        return source != nullptr ? source->message() : std::string();
    };
    switch (kind_) {
        case Kind::Helper:
            return inner<process::launchd::LaunchError>()->message();
        case Kind::Contract:
            return inner<BackendContractError>()->message();
        case Kind::Filesystem:
            return inner<MacosFilesystemError>()->message();
        case Kind::Network:
            return inner<MacosNetworkError>()->message();
        case Kind::SeatbeltProfile:
            return inner<SeatbeltProfileError>()->message();
        case Kind::ProcessStart:
            return fmt::format("failed to start macOS Seatbelt process: {}", io());
        case Kind::ParentDeathChannel:
            return fmt::format("failed to create macOS sandbox parent-death channel: {}", io());
        case Kind::ProcessWait:
            return fmt::format("failed to wait for macOS sandbox boundary: {}", io());
        case Kind::BoundaryOwnedByRecovery:
            return "macOS sandbox boundary is owned by its recovery owner";
        case Kind::ProcessTimedOut:
            return "the macOS sandboxed command exceeded its prepared timeout";
        case Kind::TimeoutWatchdogSetup:
            return fmt::format("failed to start macOS command-timeout watchdog: {}", io());
        case Kind::TimeoutWatchdogPanicked:
            return "macOS command-timeout watchdog panicked";
        case Kind::TimeoutWatchdogLockPoisoned:
            return "macOS command-timeout watchdog synchronization is poisoned";
        case Kind::TimeoutOutOfRange:
            return fmt::format(
                "macOS sandbox timeout cannot be represented by a native deadline: {} ms",
                timeout_ms_);
        case Kind::BoundaryTerminationUnconfirmed:
            return "could not confirm termination of the complete macOS sandbox process group";
        case Kind::ProcessGroup:
            return fmt::format("macOS sandbox process-group operation failed: {}", io());
        case Kind::VersionedProcessSignallingUnavailable:
            return "macOS does not provide proc_signal_with_audittoken for generation-bound "
                   "process cleanup";
        case Kind::ProcessGroupPidOutOfRange:
            return fmt::format("macOS sandbox process ID {} is outside the native pid_t range",
                               pid_);
        case Kind::ProcessGroupIdInvalid:
            return "macOS sandbox returned an invalid zero process-group ID";
        case Kind::EnvironmentPreparation:
            return fmt::format("failed to prepare the macOS command environment: {}",
                               inner<halvern_command::error::CommandError>()->message());
        case Kind::SeatbeltExecutable:
            return fmt::format("failed to inspect Seatbelt executable {}: {}",
                               halvern_text::quote(path_), io());
        case Kind::SeatbeltExecutableSymlink:
            return fmt::format("Seatbelt executable must not be a symbolic link: {}",
                               halvern_text::quote(path_));
        case Kind::SeatbeltExecutableNotRegular:
            return fmt::format("Seatbelt executable is not a regular file: {}",
                               halvern_text::quote(path_));
        case Kind::UnsupportedCapability:
            return fmt::format("macOS backend cannot safely lower requested capability: {}",
                               halvern_backend_api::model::to_text(capability_));
    }
    return {};
}

std::optional<std::string> MacosBackendError::cause_message() const {
    switch (kind_) {
        case Kind::Helper:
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
            return inner<halvern_command::error::CommandError>()->message();
        default:
            if (const auto* source = inner<IoError>()) {
                return source->message();
            }
            return std::nullopt;
    }
}

}  // namespace halvern_macos::error
