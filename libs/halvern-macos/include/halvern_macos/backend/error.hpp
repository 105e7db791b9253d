#pragma once

// The backend's error type and its kinds.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "halvern_backend_api/capability.hpp"
#include "halvern_backend_api/contract_error.hpp"
#include "halvern_command/error.hpp"
#include "halvern_macos/filesystem/error.hpp"
#include "halvern_macos/network/error.hpp"
#include "halvern_macos/process/launchd/error.hpp"
#include "halvern_macos/seatbelt/error.hpp"
#include "halvern_sys/io_error.hpp"

namespace halvern_macos::error {

// The error of every operation of the macOS backend. The first five kinds wrap the error of a
// lower layer and show its message unchanged.
class MacosBackendError {
  public:
    enum class Kind {
        Helper,
        Contract,
        Filesystem,
        Network,
        SeatbeltProfile,
        ProcessStart,
        ParentDeathChannel,
        ProcessWait,
        BoundaryOwnedByRecovery,
        ProcessTimedOut,
        TimeoutWatchdogSetup,
        TimeoutWatchdogPanicked,
        TimeoutWatchdogLockPoisoned,
        TimeoutOutOfRange,
        BoundaryTerminationUnconfirmed,
        ProcessGroup,
        VersionedProcessSignallingUnavailable,
        ProcessGroupPidOutOfRange,
        ProcessGroupIdInvalid,
        EnvironmentPreparation,
        SeatbeltExecutable,
        SeatbeltExecutableSymlink,
        SeatbeltExecutableNotRegular,
        UnsupportedCapability,
    };

    static MacosBackendError helper(process::launchd::LaunchError error) {
        return MacosBackendError(Kind::Helper, std::move(error));
    }
    static MacosBackendError contract(halvern_backend_api::model::BackendContractError error) {
        return MacosBackendError(Kind::Contract, std::move(error));
    }
    static MacosBackendError filesystem(MacosFilesystemError error) {
        return MacosBackendError(Kind::Filesystem, std::move(error));
    }
    static MacosBackendError network(MacosNetworkError error) {
        return MacosBackendError(Kind::Network, std::move(error));
    }
    static MacosBackendError seatbelt_profile(SeatbeltProfileError error) {
        return MacosBackendError(Kind::SeatbeltProfile, std::move(error));
    }
    // For the kinds whose one field is an I/O error: ProcessStart, ParentDeathChannel,
    // ProcessWait, TimeoutWatchdogSetup and ProcessGroup.
    static MacosBackendError with_io(Kind kind, halvern_sys::IoError source);
    // For the kinds without fields.
    static MacosBackendError of(Kind kind);
    static MacosBackendError timeout_out_of_range(halvern_macos::error::uint128 timeout_ms);
    static MacosBackendError process_group_pid_out_of_range(std::uint32_t pid);
    static MacosBackendError environment_preparation(halvern_command::error::CommandError source) {
        return MacosBackendError(Kind::EnvironmentPreparation, std::move(source));
    }
    static MacosBackendError seatbelt_executable(std::string path, halvern_sys::IoError source);
    static MacosBackendError seatbelt_executable_symlink(std::string path);
    static MacosBackendError seatbelt_executable_not_regular(std::string path);
    static MacosBackendError unsupported_capability(
        halvern_backend_api::model::BackendCapability capability);

    Kind kind() const { return kind_; }
    // The Seatbelt executable path of the three SeatbeltExecutable kinds.
    const std::string& path() const { return path_; }
    uint128 timeout_ms() const { return timeout_ms_; }
    std::uint32_t pid() const { return pid_; }
    halvern_backend_api::model::BackendCapability capability() const { return capability_; }

    // The wrapped error: the lower layer's error of a transparent kind, the I/O error of a kind
    // that has one, the CommandError of EnvironmentPreparation. Null for any other type.
    template <typename T>
    const T* inner() const {
        return std::get_if<T>(&inner_);
    }

    std::string message() const;
    // The text of the underlying cause: for a transparent kind the inner error's own cause, for
    // a kind with an I/O error or a CommandError that error; none otherwise.
    std::optional<std::string> cause_message() const;

  private:
    using Inner = std::variant<std::monostate, process::launchd::LaunchError,
                               halvern_backend_api::model::BackendContractError,
                               MacosFilesystemError, MacosNetworkError, SeatbeltProfileError,
                               halvern_sys::IoError, halvern_command::error::CommandError>;

    explicit MacosBackendError(Kind kind, Inner inner = {})
        : kind_(kind), inner_(std::move(inner)) {}

    Kind kind_;
    std::string path_;
    uint128 timeout_ms_ = 0;
    std::uint32_t pid_ = 0;
    halvern_backend_api::model::BackendCapability capability_ =
        halvern_backend_api::model::BackendCapability::CommandExecution;
    Inner inner_;
};

}  // namespace halvern_macos::error
