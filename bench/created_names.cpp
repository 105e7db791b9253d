// What judging created names costs: the same work in the sandbox-exec stand-in under a profile
// whose rules reach into the workspace (every name-making call waits for the supervisor) and
// under one without such rules (nothing is trapped), in the same run.
//  - per trapped call: a loop of creating and removing a file, timed inside the command (both
//    calls wait for the supervisor);
//  - per guarded read: a loop of opening an existing file to read it, which under deny globs
//    waits for the guard of reads, and the same for a directory opened to list it;
//  - a tarball of 10,000 small files unpacked into the workspace, and the tree copied with
//    `cp -a`, launch included; these also under a profile whose only denied path is the storage
//    root in a writable temporary directory, as a host's `tmpdir` rule gives it.
// The quick form (a tenth of the calls and files) only keeps the benchmark from rotting.
//
//   halvern-bench-created-names [--quick]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "halvern_sys/io.hpp"
#include "halvern_sys/spawn.hpp"
#include "stand_in_command.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Set once, before anything is measured.
int calls = 20000;
int files = 10000;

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

// What a profile denies: nothing, the storage root of a writable temporary directory beside the
// workspace, or names in the workspace.
enum class Rules { None, TemporaryDirectory, Names };

std::vector<std::string> confined(const std::string& workspace, Rules rules,
                                  const std::vector<std::string>& command) {
    halvern_macos::filesystem::MacosFilesystemPlan plan;
    plan.read_roots = {workspace};
    plan.write_roots = {workspace};
    const std::string temporary = workspace + "-tmp";
    if (rules == Rules::TemporaryDirectory) {
        plan.read_roots.push_back(temporary);
        plan.write_roots.push_back(temporary);
        plan.denied_paths = {temporary + "/storage"};
    }
    if (rules == Rules::Names) {
        plan.denied_paths = {workspace + "/.git"};
        plan.protected_globs = {workspace + "/**/.git", workspace + "/**/.git/**"};
        plan.deny_globs = {workspace + "/**/*.key"};
    }
    return halvern_bench::stand_in_command(plan, command);
}

// Seconds per round of `body` (Python, run `calls` times), as the command times them.
double per_round(const std::string& workspace, Rules rules, const std::string& body) {
    const std::string script =
        "import os, time\n"
        "start = time.perf_counter()\n"
        "for i in range(" +
        std::to_string(calls) + "):\n" + body + "print(time.perf_counter() - start)\n";
    return std::stod(
               run(confined(workspace, rules, {"/usr/bin/python3", "-c", script}), workspace)) /
           calls;
}

// A create-and-remove pair, both calls waiting for the supervisor.
double per_call(const std::string& workspace, Rules rules) {
    return per_round(workspace, rules,
                     "    os.close(os.open('probe', os.O_CREAT | os.O_WRONLY, 0o644))\n"
                     "    os.unlink('probe')\n");
}

// An open of an existing file to read it, which waits for the guard of reads.
double per_read(const std::string& workspace, Rules rules) {
    return per_round(workspace, rules, "    os.close(os.open('tree.tar', os.O_RDONLY))\n");
}

// An open of an existing directory to list it, which waits for the guard of reads as well.
double per_directory_read(const std::string& workspace, Rules rules) {
    return per_round(workspace, rules,
                     "    os.close(os.open('listed', os.O_RDONLY | os.O_DIRECTORY))\n");
}

// Seconds for `command` run confined, launch included, after `made` is removed.
double timed(const std::string& workspace, Rules rules, const std::string& made,
             const std::vector<std::string>& command) {
    std::filesystem::remove_all(workspace + "/" + made);
    const auto start = Clock::now();
    run(confined(workspace, rules, command), workspace);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One row: `command` under each kind of rules.
void row(const char* what, const std::string& workspace, const std::string& made,
         const std::vector<std::string>& command) {
    const double plain = timed(workspace, Rules::None, made, command);
    const double temporary = timed(workspace, Rules::TemporaryDirectory, made, command);
    const double judged = timed(workspace, Rules::Names, made, command);
    std::printf(
        "%s %d files: %.0f ms without the supervisor, %.0f ms with a tmpdir rule alone "
        "(ratio %.2f), %.0f ms with it (ratio %.2f)\n",
        what, files, plain * 1000, temporary * 1000, temporary / plain, judged * 1000,
        judged / plain);
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) != "--quick") {
            std::fprintf(stderr, "usage: halvern-bench-created-names [--quick]\n");
            return 2;
        }
        quick = true;
    }
    if (quick) {
        calls /= 10;
        files /= 10;
    }
    char pattern[] = "/tmp/halvern-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string root = std::filesystem::canonical(pattern).string();
    const std::string workspace = root + "/w";
    const std::string source = root + "/source";
    std::filesystem::create_directories(workspace + "/.git");
    std::filesystem::create_directories(workspace + "/listed");
    std::filesystem::create_directories(workspace + "-tmp/storage");
    for (int i = 0; i < files; ++i) {
        const std::string directory = source + "/tree/d" + std::to_string(i / 100);
        if (i % 100 == 0) {
            std::filesystem::create_directories(directory);
        }
        std::ofstream(directory + "/f" + std::to_string(i)) << "file " << i << "\n";
    }
    const std::string tarball = workspace + "/tree.tar";  // readable by the command
    run({"/usr/bin/tar", "-cf", tarball, "-C", source, "tree"}, root);

    const double plain_call = per_call(workspace, Rules::None);
    const double judged_call = per_call(workspace, Rules::Names);
    std::printf(
        "create+remove pair: %.1f us without the supervisor, %.1f us with it; "
        "%.1f us per trapped call\n",
        plain_call * 1e6, judged_call * 1e6, (judged_call - plain_call) / 2 * 1e6);
    const double plain_read = per_read(workspace, Rules::None);
    const double guarded_read = per_read(workspace, Rules::Names);
    std::printf("open to read: %.1f us without the guard, %.1f us with it\n", plain_read * 1e6,
                guarded_read * 1e6);
    const double plain_listing = per_directory_read(workspace, Rules::None);
    const double guarded_listing = per_directory_read(workspace, Rules::Names);
    std::printf("open of a directory to list it: %.1f us without the guard, %.1f us with it\n",
                plain_listing * 1e6, guarded_listing * 1e6);
    row("unpacking", workspace, "tree", {"/usr/bin/tar", "-xf", tarball});
    row("cp -a of", workspace, "copy", {"/usr/bin/cp", "-a", "tree", "copy"});
    std::filesystem::remove_all(root);
    return 0;
}
