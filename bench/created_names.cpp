// What judging created names costs: the same work in the sandbox-exec stand-in under a profile
// whose rules reach into the workspace (every name-making call waits for the supervisor) and
// under one without such rules (nothing is trapped), in the same run.
//  - per trapped call: a loop of creating and removing a file, timed inside the command (both
//    calls wait for the supervisor);
//  - per guarded read: a loop of opening an existing file to read it, which under deny globs
//    waits for the guard of reads;
//  - a tarball of 10,000 small files unpacked into the workspace, launch included.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "halvern_macos/seatbelt/profile.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys/spawn.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCalls = 20000;
constexpr int kFiles = 10000;

// Runs `arguments` in `directory`; its standard output, or exits when it fails.
std::string run(const std::vector<std::string>& arguments, const std::string& directory) {
    auto out = halvern_sys::make_pipe();
    if (!out) {
        std::exit(1);
    }
    halvern_sys::SpawnRequest request;
    request.program = arguments.front();
    request.arguments = arguments;
    request.environment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    request.working_directory = directory;
    request.standard_streams = {-1, out->write.get(), 2};
    const auto pid = halvern_sys::spawn(request);
    out->write.reset();
    if (!pid) {
        std::exit(1);
    }
    std::string text = halvern_sys::read_to_end(out->read.get()).value_or("");
    const auto status = halvern_sys::wait_for_child(*pid);
    if (!status || !*status || !WIFEXITED(**status) || WEXITSTATUS(**status) != 0) {
        std::fprintf(stderr, "%s failed\n", arguments.front().c_str());
        std::exit(1);
    }
    return text;
}

std::vector<std::string> confined(const std::string& workspace, bool rules,
                                  const std::vector<std::string>& command) {
    halvern_macos::filesystem::MacosFilesystemPlan plan;
    plan.read_roots = {workspace};
    plan.write_roots = {workspace};
    if (rules) {
        plan.denied_paths = {workspace + "/.git"};
        plan.protected_globs = {workspace + "/**/.git", workspace + "/**/.git/**"};
        plan.deny_globs = {workspace + "/**/*.key"};
    }
    const auto profile = halvern_macos::seatbelt::SeatbeltProfile::build(plan, {});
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

// Seconds per round of `body` (Python, run kCalls times), as the command times them.
double per_round(const std::string& workspace, bool rules, const std::string& body) {
    const std::string script =
        "import os, time\n"
        "start = time.perf_counter()\n"
        "for i in range(" +
        std::to_string(kCalls) + "):\n" + body + "print(time.perf_counter() - start)\n";
    return std::stod(
               run(confined(workspace, rules, {"/usr/bin/python3", "-c", script}), workspace)) /
           kCalls;
}

// A create-and-remove pair, both calls waiting for the supervisor.
double per_call(const std::string& workspace, bool rules) {
    return per_round(workspace, rules,
                     "    os.close(os.open('probe', os.O_CREAT | os.O_WRONLY, 0o644))\n"
                     "    os.unlink('probe')\n");
}

// An open of an existing file to read it, which waits for the guard of reads.
double per_read(const std::string& workspace, bool rules) {
    return per_round(workspace, rules, "    os.close(os.open('tree.tar', os.O_RDONLY))\n");
}

double unpack(const std::string& workspace, const std::string& tarball, bool rules) {
    std::filesystem::remove_all(workspace + "/tree");
    const auto start = Clock::now();
    run(confined(workspace, rules, {"/usr/bin/tar", "-xf", tarball}), workspace);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
    char pattern[] = "/tmp/halvern-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string root = std::filesystem::canonical(pattern).string();
    const std::string workspace = root + "/w";
    const std::string source = root + "/source";
    std::filesystem::create_directories(workspace + "/.git");
    for (int i = 0; i < kFiles; ++i) {
        const std::string directory = source + "/tree/d" + std::to_string(i / 100);
        if (i % 100 == 0) {
            std::filesystem::create_directories(directory);
        }
        std::ofstream(directory + "/f" + std::to_string(i)) << "file " << i << "\n";
    }
    const std::string tarball = workspace + "/tree.tar";  // readable by the command
    run({"/usr/bin/tar", "-cf", tarball, "-C", source, "tree"}, root);

    const double plain_call = per_call(workspace, false);
    const double judged_call = per_call(workspace, true);
    std::printf(
        "create+remove pair: %.1f us without the supervisor, %.1f us with it; "
        "%.1f us per trapped call\n",
        plain_call * 1e6, judged_call * 1e6, (judged_call - plain_call) / 2 * 1e6);
    const double plain_read = per_read(workspace, false);
    const double guarded_read = per_read(workspace, true);
    std::printf("open to read: %.1f us without the guard, %.1f us with it\n", plain_read * 1e6,
                guarded_read * 1e6);
    const double plain_unpack = unpack(workspace, tarball, false);
    const double judged_unpack = unpack(workspace, tarball, true);
    std::printf("unpacking %d files: %.0f ms without the supervisor, %.0f ms with it, ratio %.2f\n",
                kFiles, plain_unpack * 1000, judged_unpack * 1000, judged_unpack / plain_unpack);
    std::filesystem::remove_all(root);
    return 0;
}
