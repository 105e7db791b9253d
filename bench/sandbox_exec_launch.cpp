// The launch of `true` through the sandbox-exec stand-in under a restricted profile (a writable
// workspace with a protected .git, a denied glob and a disabled network), against `true` run bare,
// in the same run. The ratio is what matters: it is the price of confinement per launch.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_arguments.hpp"
#include "halvern_macos/seatbelt/profile.hpp"
#include "halvern_sys/spawn.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLaunches = 50;

// Starts `arguments` and waits for it; false when it did not exit 0.
bool launch(const std::vector<std::string>& arguments) {
    halvern_sys::SpawnRequest request;
    request.program = arguments.front();
    request.arguments = arguments;
    request.environment = {"PATH=/usr/bin:/bin"};
    const auto pid = halvern_sys::spawn(request);
    if (!pid) {
        return false;
    }
    const auto status = halvern_sys::wait_for_child(*pid);
    return status && *status && WIFEXITED(**status) && WEXITSTATUS(**status) == 0;
}

double seconds_for(const std::vector<std::string>& arguments) {
    const auto start = Clock::now();
    for (int i = 0; i < kLaunches; ++i) {
        if (!launch(arguments)) {
            std::fprintf(stderr, "launch of %s failed\n", arguments.front().c_str());
            std::exit(1);
        }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    const auto made = halvern_bench::bench_directory();
    if (!made) {
        return 1;
    }
    const std::string workspace = *made;
    std::filesystem::create_directories(workspace + "/.git");
    std::filesystem::create_directories(workspace + "/src");

    halvern_macos::filesystem::MacosFilesystemPlan plan;
    plan.read_roots = {workspace};
    plan.write_roots = {workspace};
    plan.denied_paths = {workspace + "/.git"};
    plan.protected_globs = {workspace + "/**/.git", workspace + "/**/.git/**"};
    plan.deny_globs = {workspace + "/**/*.key"};
    const auto profile = halvern_macos::seatbelt::SeatbeltProfile::build(plan, {});
    if (!profile) {
        std::fprintf(stderr, "%s\n", profile.error().message().c_str());
        return 1;
    }
    std::vector<std::string> confined{HALVERN_SANDBOX_EXEC, "-p", profile->text};
    for (const auto& definition : profile->definitions) {
        confined.push_back("-D" + definition.name + "=" + definition.value);
    }
    confined.insert(confined.end(), {"--", "/bin/true"});

    const double bare = seconds_for({"/bin/true"});
    const double sandboxed = seconds_for(confined);
    std::printf("launch of true, %d times: bare %.1f ms each, confined %.1f ms each, ratio %.1f\n",
                kLaunches, bare * 1000 / kLaunches, sandboxed * 1000 / kLaunches, sandboxed / bare);
    std::filesystem::remove_all(workspace);
    return 0;
}
