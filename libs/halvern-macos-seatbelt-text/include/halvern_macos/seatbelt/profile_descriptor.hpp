#pragma once

// The road by which the Seatbelt stand-in receives its profile and definitions off its command
// line.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvern_macos::seatbelt {

// The kernel refuses an argument longer than 128 KiB and an argument vector and environment
// longer than a quarter of the stack limit together, while a profile may fill the helper's frame.
// So the helper that starts the stand-in moves the words between "-p" and "--" (the "-p", the
// profile text and every "-DNAME=VALUE") into a sealed memory file at descriptor
// profile_descriptor, and puts these two words in their place:
//   halvern-sandbox-exec --profile-fd 3 -- COMMAND [ARGUMENT]...
inline constexpr std::string_view profile_descriptor_flag = "--profile-fd";
inline constexpr int profile_descriptor = 3;
// The kernel answers every open its guard of reads still holds with "allowed" once the last
// descriptor of the guard's fanotify group closes, so the group must outlive every process of the
// command. The helper passes the stand-in one end of a socket at guard_keeper_descriptor:
//   halvern-sandbox-exec --profile-fd 3 --guard-keeper-fd 4 -- COMMAND [ARGUMENT]...
// and the stand-in sends the group's descriptor over it before the command starts, to a keeper
// outside the job's cgroup that closes it only once every process of the job is killed. The
// keeper answers each descriptor it holds with guard_keeper_holds.
inline constexpr std::string_view guard_keeper_flag = "--guard-keeper-fd";
inline constexpr int guard_keeper_descriptor = 4;
inline constexpr char guard_keeper_holds = 'k';
// No more than the helper's frame can carry.
inline constexpr std::size_t maximum_profile_words_bytes = 8'388'608;

// Each word followed by one NUL byte; the words hold no NUL (the helper refuses such arguments).
std::string encode_profile_words(std::span<const std::string> words);
// The words of an encoding; nothing when the text does not end with a NUL byte.
std::optional<std::vector<std::string>> decode_profile_words(std::string_view text);

}  // namespace halvern_macos::seatbelt
