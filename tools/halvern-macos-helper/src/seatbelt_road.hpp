#pragma once

// Handing the Seatbelt stand-in its profile and definitions through a descriptor.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "halvern_sys/unique_fd.hpp"

namespace halvern_macos_helper {

// The stand-in's name in the native resource directory, beside the helper.
inline constexpr std::string_view seatbelt_stand_in_name = "halvern-sandbox-exec";

// The Seatbelt stand-in beside the helper at `helper_path`.
std::string seatbelt_stand_in(std::string_view helper_path);

// The arguments a command is started with, and the descriptors that travel with them as 3 and 4.
struct CommandArguments {
    std::vector<std::string> arguments;
    halvern_sys::UniqueFd profile;  // empty: nothing beyond the three streams
    bool guard_keeper = false;      // the keeper's socket goes as 4
};

// For the stand-in `stand_in`, whose arguments begin "-p" PROFILE and reach a "--": the words
// before "--" go into a sealed memory file, read from its start, and "--profile-fd 3" takes their
// place, since the kernel would refuse a long profile on the command line; with
// `guard_keeper`, "--guard-keeper-fd 4" follows, for the socket to the keeper of the stand-in's
// guard. Every other program's arguments stay as they are, and it is given no keeper. An error
// number when the memory file cannot be made.
std::expected<CommandArguments, int> command_arguments(const std::string& program,
                                                       std::vector<std::string> arguments,
                                                       const std::string& stand_in,
                                                       bool guard_keeper = false);

}  // namespace halvern_macos_helper
