#pragma once

// The command line of the staged sandbox-exec stand-in for a filesystem plan (and a network plan,
// none by default), as the backend gives it: the generated profile, its definitions, then the
// command.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "halvern_macos/seatbelt/profile.hpp"

namespace halvern_bench {

// Exits when the plan makes no profile: a benchmark has nothing to measure then.
inline std::vector<std::string> stand_in_command(
    const halvern_macos::filesystem::MacosFilesystemPlan& plan,
    const std::vector<std::string>& command,
    const halvern_macos::network::MacosNetworkPlan& network = {}) {
    const auto profile = halvern_macos::seatbelt::SeatbeltProfile::build(plan, network);
    if (!profile) {
        std::fprintf(stderr, "%s\n", profile.error().message().c_str());
        std::exit(1);
    }
    std::vector<std::string> words{HALVERN_SANDBOX_EXEC, "-p", profile->text};
    for (const auto& definition : profile->definitions) {
        words.push_back("-D" + definition.name + "=" + definition.value);
    }
    words.push_back("--");
    words.insert(words.end(), command.begin(), command.end());
    return words;
}

}  // namespace halvern_bench
