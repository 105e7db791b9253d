#pragma once

// The settings of the macOS backend and their error.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "halvern_network_proxy/config.hpp"
#include "halvern_sys/io_error.hpp"
#include "halvern_text/duration.hpp"

namespace halvern_macos::config {

using halvern_network_proxy::config::GatewayConfig;
using halvern_text::Duration;

// A settings value that cannot be used. Paths are shown quoted.
class MacosBackendConfigError {
  public:
    enum class Kind {
        HelperPathNotAbsolute,
        DefaultCommandTimeoutZero,
        SeatbeltExecutablePathNotAbsolute,
    };

    static MacosBackendConfigError helper_path_not_absolute(std::string path) {
        return MacosBackendConfigError(Kind::HelperPathNotAbsolute, std::move(path));
    }
    static MacosBackendConfigError default_command_timeout_zero() {
        return MacosBackendConfigError(Kind::DefaultCommandTimeoutZero, {});
    }
    static MacosBackendConfigError seatbelt_executable_path_not_absolute(std::string path) {
        return MacosBackendConfigError(Kind::SeatbeltExecutablePathNotAbsolute, std::move(path));
    }

    Kind kind() const { return kind_; }
    // The refused path; empty for DefaultCommandTimeoutZero.
    const std::string& path() const { return path_; }

    std::string message() const;

    bool operator==(const MacosBackendConfigError&) const = default;

  private:
    MacosBackendConfigError(Kind kind, std::string path) : kind_(kind), path_(std::move(path)) {}

    Kind kind_;
    std::string path_;
};

// The file name of the per-launch helper program.
inline constexpr std::string_view kHelperExecutableName = "halvern-macos-helper";
// The Seatbelt executable every launch runs unless the settings name another.
inline constexpr std::string_view kDefaultSeatbeltExecutable = "/usr/bin/sandbox-exec";

// The settings of one macOS backend: a plain value, copied into the backend it builds. The
// paths are set only through the builders, which check them; the gateway settings are a public
// field because the runtime replaces them with its profile's, which were validated when that
// profile was built.
class MacosBackendConfig {
  public:
    // The Seatbelt executable at its system path, no explicit helper, a 300 s default command
    // timeout and the gateway's default settings.
    MacosBackendConfig() = default;

    // The helper to run for every launch; a relative path is refused and the settings dropped.
    static std::expected<MacosBackendConfig, MacosBackendConfigError> with_helper_executable(
        MacosBackendConfig&& config, std::string path);
    // The program that applies the profile and runs the command; a relative path is refused and
    // the settings dropped. Lets a host without the system tool point at its own.
    static std::expected<MacosBackendConfig, MacosBackendConfigError> with_seatbelt_executable(
        MacosBackendConfig&& config, std::string path);

    const std::string& seatbelt_executable() const { return seatbelt_executable_; }
    // The path given to with_helper_executable, if any.
    const std::optional<std::string>& explicit_helper_executable() const {
        return helper_executable_;
    }
    Duration default_command_timeout() const { return default_command_timeout_; }

    // The helper to run, resolved once per launch: the explicit path as given (not checked),
    // else `halvern-macos-helper` beside the current executable, or in the directory above when
    // the executable lies in a directory named exactly "deps" and has no helper beside it.
    std::expected<std::string, halvern_sys::IoError> helper_executable() const;

    GatewayConfig gateway = GatewayConfig::defaults();

  private:
    std::string seatbelt_executable_{kDefaultSeatbeltExecutable};
    std::optional<std::string> helper_executable_;
    Duration default_command_timeout_ = Duration::from_secs(300);
};

// The helper path for an executable at `executable_path`, by the rules of
// MacosBackendConfig::helper_executable; the disk is consulted only to see whether the sibling
// helper exists as a regular file.
std::expected<std::string, halvern_sys::IoError> helper_beside_executable(
    std::string_view executable_path);

}  // namespace halvern_macos::config
