#pragma once

// Test support: looking at processes a test started through jobs (their descriptors, program,
// ancestry, end) and whether this machine can make job cgroups at all.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "halvern_platform/cgroup.hpp"
#include "halvern_platform_testing/scratch_cgroup.hpp"

namespace halvern_platform_testing {

inline std::string read_text(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline std::vector<std::string> directory_names(const std::string& path) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The descriptors a process holds once its start-up is over: the dynamic loader opens and closes
// files of its own right after exec, so a listing taken at once may show one of them.
inline std::vector<std::string> settled_descriptors(pid_t pid) {
    const std::string fd = "/proc/" + std::to_string(pid) + "/fd";
    const std::vector<std::string> standard{"0", "1", "2"};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto names = directory_names(fd);
    while (names != standard && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        names = directory_names(fd);
    }
    return names;
}

// Whether the program `pid` was started with is in place, waiting a few seconds for it. A start
// that borrows the caller's memory returns once the child has given that memory back, which the
// kernel does before it lays out the new program's arguments and environment: until then the
// command line and the environment read empty. The end of the environment (field 51 of stat) is
// set once both are laid out, and is set for an empty environment too, so it is what to wait
// for. A child that has not reached its exec yet still shows its parent's end: this settles only
// starts that return after the exec began. False for a process that ended, and for one whose
// memory this process may not look at (the kernel shows 0 then).
inline bool program_in_place(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
        const auto stat = read_text(path);
        const auto name_end = stat.rfind(')');
        if (name_end == std::string::npos) {
            return false;
        }
        // The command name may hold spaces and parentheses; the fields follow its last ')'.
        std::istringstream fields(stat.substr(name_end + 1));
        char state = 0;
        fields >> state;
        if (state == 'Z' || state == 'X') {
            return false;  // its memory is gone for good
        }
        std::string skipped;
        for (int field = 4; field < 51 && fields >> skipped; ++field) {
        }
        unsigned long long environment_end = 0;
        if (fields >> environment_end && environment_end != 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Whether `ancestor` is `pid` or one of its ancestors.
inline bool descends_from(pid_t pid, pid_t ancestor) {
    while (pid > 1) {
        if (pid == ancestor) {
            return true;
        }
        const auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        if (stat.empty()) {
            return false;
        }
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        char state = 0;
        fields >> state >> pid;
    }
    return pid == ancestor;
}

// Whether the process behind `pidfd` ends within `limit`.
inline bool ends_within(int pidfd, std::chrono::milliseconds limit) {
    pollfd entry{pidfd, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
}

// Why jobs cannot run here (no writable cgroup v2 hierarchy), or nothing when they can.
inline std::optional<std::string> job_cgroups_unavailable() {
    std::string reason;
    auto probe = ScratchCgroup::create(
        halvern_platform::job_cgroup_path(::geteuid(), unique_name("org.halvern.probe")), reason);
    if (!probe) {
        return reason;
    }
    return std::nullopt;
}

}  // namespace halvern_platform_testing
