// The cost of a launch against what the trees below its roots hold: a launch of `true` under a
// profile like the example's (the workspace writable, its `.git` protected at any depth) in
// workspaces of many files, of nested repositories, and with a `tmpdir` rule while TMPDIR holds
// many entries, each against the smallest workspace in the same run; then one open under the
// guard of reads, with a deny glob over the workspace and one over the whole root, against the
// same open unguarded. A launch whose cost follows the files shows ratios near those of the
// counts; one that does not, ratios near 1.
//
//   halvern-bench-launch-trees [--quick] [--rounds R]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_arguments.hpp"
#include "captured_output.hpp"
#include "launch_road.hpp"
#include "stand_in_command.hpp"

namespace {

// `count` empty files in directories of a thousand below `directory`.
void make_files(const std::string& directory, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::string folder = directory + "/d" + std::to_string(i / 1000);
        if (i % 1000 == 0) {
            std::filesystem::create_directories(folder);
        }
        const std::string file = folder + "/f" + std::to_string(i % 1000) + ".txt";
        const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::perror(file.c_str());
            std::exit(1);
        }
        ::close(fd);
    }
}

// `repositories` repositories, each inside the one before, each of `files` entries in all: a
// `.git` with a few files of its own and the rest beside it.
void make_nested_repositories(const std::string& directory, std::size_t repositories,
                              std::size_t files) {
    std::string repository = directory;
    for (std::size_t r = 0; r < repositories; ++r) {
        repository += "/r" + std::to_string(r);
        std::filesystem::create_directories(repository + "/.git/objects");
        for (const char* name : {"/.git/HEAD", "/.git/config", "/.git/objects/pack"}) {
            ::close(::open((repository + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        }
        for (std::size_t f = 4; f < files; ++f) {
            const std::string file = repository + "/f" + std::to_string(f);
            ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        }
    }
}

// A launch of `true` in `workspace` (with `tmpdir` as TMPDIR and a rule for it, if any).
std::expected<double, std::string> launch_ms(int rounds, const std::string& workspace,
                                             const std::string& tmpdir = {}) {
    auto road = halvern_bench::LaunchRoad::create(workspace, 0, false, tmpdir);
    if (!road) {
        return std::unexpected(road.error());
    }
    (void)road->run_once();  // warms the caches the first launch fills
    return halvern_bench::median_ms(rounds, [&] { return road->run_once(); });
}

// The stand-in's command line for `command` in `workspace` (writable), with `globs` denied.
std::vector<std::string> confined(const std::string& workspace,
                                  const std::vector<std::string>& globs,
                                  const std::vector<std::string>& command) {
    halvern_macos::filesystem::MacosFilesystemPlan plan;
    plan.read_roots = {workspace};
    plan.write_roots = {workspace};
    plan.deny_globs = globs;
    return halvern_bench::stand_in_command(plan, command);
}

// Microseconds per open of an existing file to read it, timed inside the command, or the
// failure's text.
std::expected<double, std::string> open_us(const std::string& workspace,
                                           const std::vector<std::string>& globs, int opens) {
    const std::string script = "import os, time\nstart = time.perf_counter()\nfor i in range(" +
                               std::to_string(opens) +
                               "):\n    os.close(os.open('probe.txt', os.O_RDONLY))\n"
                               "print((time.perf_counter() - start) * 1e6 / " +
                               std::to_string(opens) + ")\n";
    const auto text = halvern_bench::captured_output(
        confined(workspace, globs, {"/usr/bin/python3", "-c", script}), workspace);
    if (!text) {
        return std::unexpected("the confined loop of opens failed");
    }
    return std::stod(*text);
}

std::string cell(const std::expected<double, std::string>& measured, double base,
                 const char* unit) {
    if (!measured) {
        return "failed: " + measured.error();
    }
    char text[96];
    std::snprintf(text, sizeof text, "%10.1f %s (%5.2fx)", *measured, unit, *measured / base);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const auto arguments =
        halvern_bench::rounds_arguments(argc, argv, "halvern-bench-launch-trees");
    if (!arguments) {
        return 2;
    }
    const int rounds = arguments->rounds;
    const bool quick = arguments->quick;
    const auto made = halvern_bench::bench_directory();
    if (!made) {
        return 1;
    }
    const std::string root = *made;
    const std::size_t base_files = 1000;
    const std::vector<std::size_t> file_counts =
        quick ? std::vector<std::size_t>{base_files, 20000}
              : std::vector<std::size_t>{base_files, 100000, 1000000};
    const std::size_t repositories = quick ? 30 : 300;
    const std::size_t temporary_entries = quick ? 20000 : 300000;

    struct Row {
        std::string what;
        std::expected<double, std::string> ms;
    };
    std::vector<Row> rows;
    for (const std::size_t count : file_counts) {
        const std::string workspace = root + "/files" + std::to_string(count);
        make_files(workspace, count);
        rows.push_back({std::to_string(count) + " files", launch_ms(rounds, workspace)});
        if (count != base_files) {
            std::filesystem::remove_all(workspace);
        }
    }
    const std::string base_workspace = root + "/files" + std::to_string(base_files);
    {
        const std::string workspace = root + "/nested";
        make_nested_repositories(workspace, repositories, repositories);
        rows.push_back(
            {std::to_string(repositories) + " nested repositories", launch_ms(rounds, workspace)});
        std::filesystem::remove_all(workspace);
    }
    {
        const std::string temporary = root + "/tmp";
        make_files(temporary, temporary_entries);
        make_nested_repositories(temporary + "/repositories", 30, 10);
        rows.push_back({"tmpdir rule, " + std::to_string(temporary_entries) + " in TMPDIR",
                        launch_ms(rounds, base_workspace, temporary)});
        std::filesystem::remove_all(temporary);
    }

    const double base = rows.front().ms.value_or(1.0);
    std::printf("%-36s | %s\n", "launch of true, example profile", "median");
    for (const Row& row : rows) {
        std::printf("%-36s | %s\n", row.what.c_str(), cell(row.ms, base, "ms").c_str());
    }

    ::close(::open((base_workspace + "/probe.txt").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    const int opens = quick ? 2000 : 20000;
    const auto plain = open_us(base_workspace, {}, opens);
    const auto workspace_glob = open_us(base_workspace, {base_workspace + "/**/*.pem"}, opens);
    const auto root_glob = open_us(base_workspace, {"/**/*.pem"}, opens);
    const double plain_us = plain.value_or(1.0);
    std::printf("%-36s | %s\n", "one open to read", "mean");
    std::printf("%-36s | %s\n", "unguarded", cell(plain, plain_us, "us").c_str());
    std::printf("%-36s | %s\n", "guarded, glob over the workspace",
                cell(workspace_glob, plain_us, "us").c_str());
    std::printf("%-36s | %s\n", "guarded, glob over the root",
                cell(root_glob, plain_us, "us").c_str());
    std::filesystem::remove_all(root);
    const bool failed = std::ranges::any_of(rows, [](const Row& row) { return !row.ms; }) ||
                        !plain || !workspace_glob || !root_glob;
    return failed ? 1 : 0;
}
