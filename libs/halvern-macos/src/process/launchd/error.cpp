// The names, factories and texts of the helper error.
#include "halvern_macos/process/launchd/error.hpp"

#include <fmt/format.h>
#include <sys/wait.h>

#include <cstring>

#include "halvern_text/quote.hpp"

namespace halvern_macos::process::launchd {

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

std::string wait_status_text(int raw_status) {
    if (WIFEXITED(raw_status)) {
        return fmt::format("exit status: {}", WEXITSTATUS(raw_status));
    }
    if (WIFSIGNALED(raw_status)) {
        const int signal = WTERMSIG(raw_status);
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

LaunchError LaunchError::remote(protocol::Stage stage, std::optional<std::int32_t> native_code,
                                std::string detail) {
    LaunchError error(Kind::Remote);
    error.stage_ = stage;
    error.native_code_ = native_code;
    error.text_ = std::move(detail);
    return error;
}

std::string LaunchError::message() const {
    switch (kind_) {
        case Kind::Storage:
            return inner<storage::StorageError>()->message();
        case Kind::Io:
            return fmt::format("macOS helper {} failed: {}", operation_name(operation_),
                               inner<halvern_sys::IoError>()->message());
        case Kind::Protocol:
            return inner<protocol::ProtocolError>()->message();
        case Kind::Field:
            return inner<transport::FieldError>()->message();
        case Kind::Coalition:
            return inner<coalition::CoalitionError>()->message();
        case Kind::Gateway:
            return inner<error::MacosNetworkError>()->message();
        case Kind::HelperPath:
            return fmt::format("helper executable path is not a UTF-8 regular absolute file: {}",
                               halvern_text::quote(text_));
        case Kind::Launchctl:
            return fmt::format("launchctl {} failed: {}", operation_name(operation_),
                               wait_status_text(status_));
        case Kind::Timeout:
            return fmt::format("macOS helper {} exceeded its deadline", operation_name(operation_));
        case Kind::UnexpectedResponse:
            return "macOS helper returned a response incompatible with the current launch phase";
        case Kind::Remote:
            return fmt::format(
                "macOS helper failed at {} (native code {}): {}", protocol::stage_name(stage_),
                native_code_ ? fmt::format("Some({})", *native_code_) : "None", text_);
        case Kind::RecoveryOwned:
            return "the macOS helper command is owned by recovery";
    }
    return {};
}

std::optional<std::string> LaunchError::cause_message() const {
    const auto io_text = [](const halvern_sys::IoError* error) {
        return error != nullptr ? std::optional<std::string>(error->message()) : std::nullopt;
    };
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
