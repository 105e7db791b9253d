#pragma once

// The helper's command line and its reader.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace halvern_macos_helper {

// The helper's command line, as the launch session writes it into the job file:
//   PATH --halvern-macos-helper LABEL APP-PID APP-PID-VERSION user/EUID/LABEL STORAGE-DIRECTORY
struct Arguments {
    std::string helper;  // PATH: the tools it runs lie beside it
    std::string label;
    pid_t application_pid = 0;
    std::int64_t application_pid_version = 0;
    std::string target;
    std::string storage;
};

inline constexpr std::string_view helper_flag = "--halvern-macos-helper";

// Checks every word: exactly seven, the flag, a label that is one path component, the application's
// pid and pid version in decimal, the target of this user and label, an absolute storage path.
// A refusal says which word is wrong.
std::expected<Arguments, std::string> parse_arguments(std::span<const std::string_view> words,
                                                      uid_t euid);

}  // namespace halvern_macos_helper
