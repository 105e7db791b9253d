#pragma once

// The runtime paths a host supplies, the absolute-path rule applied to them, and the native
// resource directory that holds the helper executables.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "errors.hpp"

namespace halvern_python {

inline constexpr std::string_view target_os = "macos";
inline constexpr std::string_view target_architecture = "x86_64";
// "{os}-{architecture}": names the default native resource directory.
inline constexpr std::string_view native_target = "macos-x86_64";
static_assert(native_target.substr(0, target_os.size()) == target_os &&
              native_target.substr(target_os.size() + 1) == target_architecture);

inline constexpr std::string_view helper_file_name = "halvern-macos-helper";
inline constexpr std::string_view seatbelt_file_name = "halvern-sandbox-exec";
inline constexpr std::string_view launchctl_file_name = "halvern-launchctl";

// The path unchanged when it begins with "/"; else "{label} must be absolute: {:?}".
std::expected<std::string, Failure> absolute_path(std::string path, std::string_view label);

// The process's current directory, or nothing when it cannot be determined.
std::optional<std::string> current_directory();

// `TMPDIR` when set (even empty), else the per-user directory the system reports, else "/tmp".
// Read with the interpreter lock held, since another Python thread may change the environment.
std::string system_temporary_directory();

// The native resource directory, checked to hold the helper: imports `halvern._halvern` by
// name, then `HALVERN_NATIVE_DIR` or the extension's own directory joined with "native" and the
// native target. Needs the interpreter lock.
std::expected<std::string, Failure> native_resource_directory();

}  // namespace halvern_python
