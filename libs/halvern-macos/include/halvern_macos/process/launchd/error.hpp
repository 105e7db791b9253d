#pragma once

// The error of talking to the helper, and the steps it names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "halvern_macos/network/error.hpp"
#include "halvern_macos/process/coalition_error.hpp"
#include "halvern_macos/process/launchd/storage.hpp"
#include "halvern_macos/process/protocol/records.hpp"
#include "halvern_macos/process/transport/field_error.hpp"
#include "halvern_sys/io_error.hpp"

namespace halvern_macos::process::launchd {

// The step of talking to the helper that an Io, Launchctl or Timeout error names.
enum class Operation {
    Configuration,
    Identity,
    Bootstrap,
    Bootout,
    Transport,
    StandardStreams,
    ProcessStart,
    ProcessWait,
    Cleanup,
};
std::string_view operation_name(Operation operation);

// The text of a raw wait status: "exit status: N" for an exit, else the signal that ended it.
std::string wait_status_text(int raw_status);

// The error of everything that talks to the helper: the launch session, the exchange and its
// reply checks, and supervision.
class LaunchError {
  public:
    enum class Kind {
        Storage,
        Io,
        Protocol,
        Field,
        Coalition,
        Gateway,
        HelperPath,
        Launchctl,
        Timeout,
        UnexpectedResponse,
        Remote,
        RecoveryOwned,
    };

    static LaunchError storage(storage::StorageError error) {
        return LaunchError(std::move(error));
    }
    static LaunchError io(Operation operation, halvern_sys::IoError source);
    static LaunchError protocol(protocol::ProtocolError error) {
        return LaunchError(std::move(error));
    }
    static LaunchError field(transport::FieldError error) { return LaunchError(std::move(error)); }
    static LaunchError coalition(coalition::CoalitionError error) {
        return LaunchError(std::move(error));
    }
    static LaunchError gateway(error::MacosNetworkError error) {
        return LaunchError(std::move(error));
    }
    static LaunchError helper_path(std::string path);
    static LaunchError launchctl(Operation operation, int raw_status);
    static LaunchError timeout(Operation operation);
    static LaunchError unexpected_response() { return LaunchError(Kind::UnexpectedResponse); }
    static LaunchError remote(protocol::Stage stage, std::optional<std::int32_t> native_code,
                              std::string detail);
    static LaunchError recovery_owned() { return LaunchError(Kind::RecoveryOwned); }

    Kind kind() const { return kind_; }
    Operation operation() const { return operation_; }
    int status() const { return status_; }
    const std::string& path() const { return text_; }
    protocol::Stage stage() const { return stage_; }
    std::optional<std::int32_t> native_code() const { return native_code_; }
    const std::string& detail() const { return text_; }
    // The wrapped error of a transparent variant, or the I/O error of Io.
    template <typename T>
    const T* inner() const {
        return std::get_if<T>(&inner_);
    }

    std::string message() const;
    // The underlying cause's text: Io's I/O error, or a transparent variant's inner cause.
    std::optional<std::string> cause_message() const;

  private:
    using Inner = std::variant<std::monostate, storage::StorageError, halvern_sys::IoError,
                               protocol::ProtocolError, transport::FieldError,
                               coalition::CoalitionError, error::MacosNetworkError>;

    explicit LaunchError(Kind kind) : kind_(kind) {}
    explicit LaunchError(storage::StorageError error)
        : kind_(Kind::Storage), inner_(std::move(error)) {}
    explicit LaunchError(protocol::ProtocolError error)
        : kind_(Kind::Protocol), inner_(std::move(error)) {}
    explicit LaunchError(transport::FieldError error)
        : kind_(Kind::Field), inner_(std::move(error)) {}
    explicit LaunchError(coalition::CoalitionError error)
        : kind_(Kind::Coalition), inner_(std::move(error)) {}
    explicit LaunchError(error::MacosNetworkError error)
        : kind_(Kind::Gateway), inner_(std::move(error)) {}

    Kind kind_;
    Operation operation_ = Operation::Configuration;
    int status_ = 0;
    protocol::Stage stage_ = protocol::Stage::Protocol;
    std::optional<std::int32_t> native_code_;
    std::string text_;  // HelperPath: the path; Remote: the detail
    Inner inner_;
};

}  // namespace halvern_macos::process::launchd
