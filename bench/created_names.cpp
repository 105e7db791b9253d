// What judging created names costs: the same work in the sandbox-exec stand-in under a profile
// whose rules reach into the workspace (every name-making call waits for the supervisor) and
// under one without such rules (nothing is trapped), in the same run.
//  - per trapped call: a loop of creating and removing a file, timed inside the command (both
//    calls wait for the supervisor), and single changes and renames;
//  - beside them, the least any supervisor costs on this machine: a bare seccomp supervisor
//    that answers each held `fchmod` at once, and one that does only what a change by
//    descriptor must (take the descriptor, tell its name, make the change); and what one thread
//    waking another costs, on one processor and across two;
//  - per guarded read: a loop of opening an existing file to read it, which under deny globs
//    waits for the guard of reads, and the same for a directory opened to list it;
//  - a tarball of 10,000 small files unpacked into the workspace, and the tree copied with
//    `cp -a`, launch included; these also under a profile whose only denied path is the storage
//    root in a writable temporary directory, as a host's `tmpdir` rule gives it, one whose only
//    denied name in the workspace is missing at launch, and one that denies nothing but may make
//    Unix sockets (its renames and changes of mode and owner wait for the supervisor);
//  - `git add -A && git commit` of the tree in a fresh repository, under a deny glob with `.git`
//    writable, and with Unix sockets allowed;
//  - a parallel build: `make -j8` of small C files, whose compilers' calls come from several
//    processes at once;
//  - each of these last four under bubblewrap too, the baseline users compare against, and each
//    figure of the stand-in as a multiple of that one ("bwrap unavailable" where it cannot run);
//    each way five times in rotating order, printed as the least and the median of its rounds
//    (ratios of the medians).
// A figure that a goal holds to is printed with that goal, and whether this run met it.
// The quick form (a tenth of the calls and files, one round) only keeps the benchmark from
// rotting.
//
//   halvern-bench-created-names [--quick]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bare_supervisor.hpp"
#include "bench_arguments.hpp"
#include "captured_output.hpp"
#include "hand_over.hpp"
#include "rotating_rounds.hpp"
#include "stand_in_command.hpp"
#include "targets.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Set once, before anything is measured.
int calls = 20000;
int files = 10000;
int rounds = 5;  // of each workload, the ways of running it in rotating order

// Runs `arguments` in `directory`; its standard output, or exits when it fails.
std::string run(const std::vector<std::string>& arguments, const std::string& directory) {
    auto text = halvern_bench::captured_output(arguments, directory);
    if (!text) {
        std::fprintf(stderr, "%s failed\n", arguments.front().c_str());
        std::exit(1);
    }
    return std::move(*text);
}

// What a profile denies: nothing, the storage root of a writable temporary directory beside the
// workspace, names in the workspace (a protected `.git` and a deny glob), a deny glob alone,
// which leaves `.git` writable as a repository's own commits need, or one name in the workspace
// that does not exist at launch (whose making must be judged). Or nothing denied in a launch
// that may make Unix sockets, whose connects, renames, links and changes of mode or owner wait
// for the supervisor, so that a socket the host makes cannot be moved into reach.
enum class Rules { None, TemporaryDirectory, Names, DenyGlobOnly, MissingDenial, UnixSockets };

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
    if (rules == Rules::DenyGlobOnly) {
        plan.deny_globs = {workspace + "/**/*.pem"};
    }
    if (rules == Rules::MissingDenial) {
        plan.denied_paths = {workspace + "/secrets"};
    }
    halvern_macos::network::MacosNetworkPlan network;
    if (rules == Rules::UnixSockets) {
        // As a profile that allows the network and every Unix socket lowers.
        network.mode = halvern_macos::network::MacosNetworkPlan::Mode::Unrestricted;
        network.unix_sockets.allow_all = true;
    }
    return halvern_bench::stand_in_command(plan, command, network);
}

// Seconds per round of `body` (Python, run `calls` times, after `setup`), as the command times
// them.
double per_round(const std::string& workspace, Rules rules, const std::string& body,
                 const std::string& setup = "") {
    const std::string script = "import os, time\n" + setup +
                               "start = time.perf_counter()\n"
                               "for i in range(" +
                               std::to_string(calls) + "):\n" + body +
                               "print(time.perf_counter() - start)\n";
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

// Single supervised calls of each kind that tools make for every file they unpack or copy, two a
// round: a change of mode and one of times through a descriptor, and a rename there and back.
struct SingleCall {
    const char* name;
    const char* setup;
    const char* body;
};
constexpr SingleCall kSingleCalls[] = {
    {"fchmod", "fd = os.open('changed', os.O_CREAT | os.O_WRONLY, 0o644)\n",
     "    os.fchmod(fd, 0o600)\n    os.fchmod(fd, 0o644)\n"},
    {"futimens", "fd = os.open('changed', os.O_CREAT | os.O_WRONLY, 0o644)\n",
     "    os.utime(fd, ns=(i, i))\n    os.utime(fd, ns=(i, i + 1))\n"},
    {"rename", "open('moved', 'w').close()\n",
     "    os.rename('moved', 'moved-2')\n    os.rename('moved-2', 'moved')\n"},
};

// An open of an existing file to read it, which waits for the guard of reads.
double per_read(const std::string& workspace, Rules rules) {
    return per_round(workspace, rules, "    os.close(os.open('tree.tar', os.O_RDONLY))\n");
}

// An open of an existing directory to list it, which waits for the guard of reads as well.
double per_directory_read(const std::string& workspace, Rules rules) {
    return per_round(workspace, rules,
                     "    os.close(os.open('listed', os.O_RDONLY | os.O_DIRECTORY))\n");
}

// The baseline users compare against: bubblewrap with no network, its own PID namespace, the
// root read-only and the workspace writable.
std::vector<std::string> under_bwrap(const std::string& workspace,
                                     const std::vector<std::string>& command) {
    std::vector<std::string> words{
        "/usr/bin/bwrap", "--unshare-net", "--unshare-pid", "--ro-bind", "/", "/"};
    words.insert(words.end(),
                 {"--bind", workspace, workspace, "--dev", "/dev", "--proc", "/proc", "--"});
    words.insert(words.end(), command.begin(), command.end());
    return words;
}

// Seconds for `words` run in `directory`, launch included; nothing when they failed.
std::optional<double> seconds_of(const std::vector<std::string>& words,
                                 const std::string& directory) {
    const auto start = Clock::now();
    if (!halvern_bench::captured_output(words, directory)) {
        return std::nullopt;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

using Way = std::function<std::optional<double>()>;

// The ways of a row, timed in rotating rounds; exits when a way of the stand-in's (all but the
// first, bubblewrap's) fails, since then the stand-in has nothing to show.
std::vector<std::optional<halvern_bench::RoundTimes>> timed_ways(const char* what,
                                                                 const std::vector<Way>& ways) {
    auto times = halvern_bench::rotating_rounds(ways, rounds);
    if (!std::all_of(times.begin() + 1, times.end(),
                     [](const auto& way) { return way.has_value(); })) {
        std::fprintf(stderr, "%s failed in the stand-in\n", what);
        std::exit(1);
    }
    return times;
}

// "LEAST/MEDIAN ms", as every row prints a figure.
std::string milliseconds(const halvern_bench::RoundTimes& times) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f/%.0f ms", times.least() * 1000, times.median() * 1000);
    return text;
}

// One row: `command` (on `count` files) under each kind of rules, and beside it under bubblewrap
// with each supervised figure as a multiple of that one (of the medians), the judged one against
// the multiple of bwrap it may take at most, where a goal sets one.
void row(const char* what, const std::string& workspace, const std::string& made,
         const std::vector<std::string>& command, std::optional<double> most_of_bwrap,
         int count = files) {
    const auto in = [&](std::vector<std::string> words) -> Way {
        return [&workspace, &made, words = std::move(words)] {
            std::filesystem::remove_all(workspace + "/" + made);
            return seconds_of(words, workspace);
        };
    };
    struct Kind {
        Rules rules;
        const char* with;
    };
    // The first is the plain launch every other is a ratio of; the last is the judged one.
    constexpr Kind kinds[] = {
        {Rules::None, "without the supervisor"},
        {Rules::TemporaryDirectory, "with a tmpdir rule alone"},
        {Rules::MissingDenial, "with a denied name missing at launch"},
        {Rules::UnixSockets, "with Unix sockets allowed, nothing denied"},
        {Rules::Names, "with .git protected and a deny glob"},
    };
    std::vector<Way> ways{in(under_bwrap(workspace, command))};
    for (const Kind& kind : kinds) {
        ways.push_back(in(confined(workspace, kind.rules, command)));
    }
    const auto times = timed_ways(what, ways);
    const double plain = times[1]->median();
    std::printf("%s %d files:\n", what, count);
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        const auto& kind = *times[i + 1];
        std::printf("  %s: %s (ratio %.2f)", kinds[i].with, milliseconds(kind).c_str(),
                    kind.median() / plain);
        if (times[0]) {
            const double of_bwrap = kind.median() / times[0]->median();
            std::printf(", %.2fx of bwrap", of_bwrap);
            if (most_of_bwrap && i + 1 == std::size(kinds)) {
                std::printf(" %s",
                            halvern_bench::target_at_most(of_bwrap, *most_of_bwrap, "x").c_str());
            }
        }
        std::printf("\n");
    }
    std::printf("  under bwrap: %s\n",
                times[0] ? milliseconds(*times[0]).c_str() : "bwrap unavailable");
}

// A fresh repository at `repository` holding a copy of the tree, nothing staged yet.
void fresh_repository(const std::string& repository, const std::string& tree) {
    std::filesystem::remove_all(repository);
    std::filesystem::create_directories(repository);
    std::filesystem::copy(tree, repository + "/tree", std::filesystem::copy_options::recursive);
    run({"/usr/bin/git", "init", "-q"}, repository);
}

// Staging and committing the tree, which writes objects and the index below `.git`: under a
// deny glob with `.git` writable in the stand-in, and under bubblewrap.
void commit_row(const std::string& workspace, const std::string& tree) {
    const std::string repository = workspace + "/repository";
    const std::vector<std::string> command{
        "/bin/sh", "-c",
        "git -c user.name=b -c user.email=b@localhost add -A && "
        "git -c user.name=b -c user.email=b@localhost commit -q -m x"};
    const auto in = [&](std::vector<std::string> words) -> Way {
        return [&repository, &tree, words = std::move(words)] {
            fresh_repository(repository, tree);
            return seconds_of(words, repository);
        };
    };
    const auto times =
        timed_ways("git commit", {in(under_bwrap(workspace, command)),
                                  in(confined(workspace, Rules::None, command)),
                                  in(confined(workspace, Rules::UnixSockets, command)),
                                  in(confined(workspace, Rules::DenyGlobOnly, command))});
    std::filesystem::remove_all(repository);
    const auto& plain = *times[1];
    const auto& sockets = *times[2];
    const auto& globbed = *times[3];
    std::printf(
        "git add -A && git commit of %d files: %s without the supervisor, %s with Unix sockets "
        "allowed and nothing denied (ratio %.2f), %s with a deny glob and .git writable (ratio "
        "%.2f)\n",
        files, milliseconds(plain).c_str(), milliseconds(sockets).c_str(),
        sockets.median() / plain.median(), milliseconds(globbed).c_str(),
        globbed.median() / plain.median());
    if (!times[0]) {
        std::printf("  under bwrap: bwrap unavailable\n");
        return;
    }
    const double bwrap = times[0]->median();
    std::printf(
        "  under bwrap: %s; without the supervisor %.2fx of bwrap, with Unix sockets %.2fx, "
        "with the deny glob %.2fx of bwrap %s\n",
        milliseconds(*times[0]).c_str(), plain.median() / bwrap, sockets.median() / bwrap,
        globbed.median() / bwrap,
        halvern_bench::target_at_most(globbed.median() / bwrap, 1.5, "x").c_str());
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
        rounds = 1;
    }
    const auto made = halvern_bench::bench_directory();
    if (!made) {
        return 1;
    }
    const std::string root = *made;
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
        "%.1f us per trapped call, %.1f us a call with it %s\n",
        plain_call * 1e6, judged_call * 1e6, (judged_call - plain_call) / 2 * 1e6,
        judged_call / 2 * 1e6,
        halvern_bench::target_at_most(judged_call / 2 * 1e6, halvern_bench::kMostPerCallUs, " us")
            .c_str());
    const auto bare = halvern_bench::bare_supervisor_call(workspace + "/bare",
                                                          halvern_bench::BareWork::None, calls);
    const auto bare_change = halvern_bench::bare_supervisor_call(
        workspace + "/bare", halvern_bench::BareWork::ChangeByDescriptor, calls);
    if (!bare || !bare_change) {
        std::fprintf(stderr, "%s\n", (!bare ? bare.error() : bare_change.error()).c_str());
        return 1;
    }
    std::printf(
        "bare seccomp supervisor of fchmod: %.1f us answered at once, %.1f us with the least "
        "work of a change by descriptor\n",
        *bare * 1e6, *bare_change * 1e6);
    // A create's answer gives the command a descriptor, which the kernel hands over as a wake-up
    // of the command and then of the supervisor, before the answer's own.
    const auto bare_given = halvern_bench::bare_supervisor_call(
        workspace + "/bare", halvern_bench::BareWork::DescriptorWithAnswer, calls);
    const auto bare_installed = halvern_bench::bare_supervisor_call(
        workspace + "/bare", halvern_bench::BareWork::DescriptorInstalledFirst, calls);
    if (!bare_given || !bare_installed) {
        std::fprintf(stderr, "%s\n",
                     (!bare_given ? bare_given.error() : bare_installed.error()).c_str());
        return 1;
    }
    std::printf(
        "bare seccomp supervisor answering with a descriptor: %.1f us installed with the answer, "
        "%.1f us installed first and then answered (as the supervisor answers an open for "
        "writing)\n",
        *bare_given * 1e6, *bare_installed * 1e6);
    const auto hand_over = halvern_bench::hand_over_round_trip(calls);
    if (!hand_over) {
        std::fprintf(stderr, "%s\n", hand_over.error().c_str());
        return 1;
    }
    std::printf("%s\n", halvern_bench::hand_over_line(*hand_over).c_str());
    for (const SingleCall& single : kSingleCalls) {
        const double plain = per_round(workspace, Rules::None, single.body, single.setup) / 2;
        const double judged = per_round(workspace, Rules::Names, single.body, single.setup) / 2;
        const double sockets =
            per_round(workspace, Rules::UnixSockets, single.body, single.setup) / 2;
        std::printf(
            "%s: %.1f us without the supervisor, %.1f us with Unix sockets allowed and nothing "
            "denied, %.1f us with names judged %s\n",
            single.name, plain * 1e6, sockets * 1e6, judged * 1e6,
            halvern_bench::target_at_most(judged * 1e6, halvern_bench::kMostPerCallUs, " us")
                .c_str());
    }
    const double plain_read = per_read(workspace, Rules::None);
    const double guarded_read = per_read(workspace, Rules::Names);
    std::printf("open to read: %.1f us without the guard, %.1f us with it, %.2fx %s\n",
                plain_read * 1e6, guarded_read * 1e6, guarded_read / plain_read,
                halvern_bench::target_at_most(guarded_read / plain_read,
                                              halvern_bench::kMostGuardedOpen, "x")
                    .c_str());
    const double plain_listing = per_directory_read(workspace, Rules::None);
    const double guarded_listing = per_directory_read(workspace, Rules::Names);
    std::printf("open of a directory to list it: %.1f us without the guard, %.1f us with it\n",
                plain_listing * 1e6, guarded_listing * 1e6);
    row("unpacking", workspace, "tree", {"/usr/bin/tar", "-xf", tarball}, 5);
    row("cp -a of", workspace, "copy", {"/usr/bin/cp", "-a", "tree", "copy"}, 4);
    commit_row(workspace, source + "/tree");
    // A parallel build, whose compilers' calls come from several processes at once: small C
    // files compiled by make -j8, each object made anew every round.
    const int units = calls / 400;
    std::filesystem::create_directories(workspace + "/build");
    std::ofstream(workspace + "/build/Makefile")
        << "all: $(patsubst %.c,%.o,$(wildcard *.c))\n%.o: %.c\n\tgcc -pipe -O1 -c $< -o $@\n";
    for (int unit = 0; unit < units; ++unit) {
        std::ofstream(workspace + "/build/u" + std::to_string(unit) + ".c")
            << "int unit" << unit << "(int x) { return x * " << unit << "; }\n";
    }
    row("make -j8 of", workspace, "build/objects",
        {"/bin/sh", "-c", "rm -f build/*.o && make -s -j8 -C build"}, std::nullopt, units);
    std::filesystem::remove_all(root);
    return 0;
}
