// What the stand-in's guards cost a call against the least the kernel's mechanism costs, in the
// same run:
//  - opens of an existing file to read it by 1 and by 256 threads, unwatched, answered by a bare
//    fanotify responder that allows everything (the floor of any guard of reads on this kernel),
//    and guarded by the stand-in under a deny glob over the workspace; the guarded opens per
//    second beside the bare responder's; and, in the full run, a million guarded opens from 256
//    threads, timed as one launch;
//  - what one thread waking another costs here, on one processor and across two (every guarded
//    open waits for two such wake-ups);
//  - stream connects to a listener of the command's own: to a Unix socket in the workspace under
//    a profile allowing every Unix socket (each connect waits for the supervisor), blocking and
//    not, against TCP loopback connects under a profile without Unix sockets, which no
//    supervisor sees (a launch without Unix sockets cannot make one); and TCP loopback under the
//    Unix-socket profile, which shows what the wait alone costs.
// The loops run in the launch as this program itself (`--open-loop`, `--connect-loop`), so that
// every figure comes from the very same loop. Needs root, for the bare responder's mark. A figure
// that a goal holds to is printed with that goal, and whether this run met it.
//
//   halvern-bench-guarded-calls [--quick] [--rounds R]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bare_responder.hpp"
#include "bench_arguments.hpp"
#include "captured_output.hpp"
#include "connect_loop.hpp"
#include "hand_over.hpp"
#include "open_loop.hpp"
#include "stand_in_command.hpp"
#include "targets.hpp"

namespace {

using Measured = std::expected<double, std::string>;

constexpr int kManyThreads = 256;
constexpr int kMillion = 1'000'000;

// This program, which the launches run as their command.
std::string self() {
    return std::filesystem::canonical("/proc/self/exe").string();
}

// The number the command of `arguments`, run in `directory`, prints.
Measured run_for_number(const std::vector<std::string>& arguments, const std::string& directory) {
    const auto text = halvern_bench::captured_output(arguments, directory);
    if (!text || text->empty()) {
        return std::unexpected("the confined loop failed");
    }
    return std::stod(*text);
}

// The stand-in's command line for this program's `loop` in `workspace` (writable), the program's
// own directory readable and executable.
std::vector<std::string> confined(const std::string& workspace,
                                  const std::vector<std::string>& deny_globs,
                                  const halvern_macos::network::MacosNetworkPlan& network,
                                  const std::vector<std::string>& loop) {
    const std::string program = self();
    const std::string directory = std::filesystem::path(program).parent_path().string();
    halvern_macos::filesystem::MacosFilesystemPlan plan;
    plan.read_roots = {directory, workspace};
    std::ranges::sort(plan.read_roots);
    plan.write_roots = {workspace};
    plan.executable_roots = {directory};
    plan.deny_globs = deny_globs;
    std::vector<std::string> command{program};
    command.insert(command.end(), loop.begin(), loop.end());
    return halvern_bench::stand_in_command(plan, command, network);
}

// The median of `rounds` runs of `measure`; the first failure's text when one fails.
Measured median(int rounds, const std::function<Measured()>& measure) {
    std::vector<double> figures;
    for (int i = 0; i < rounds; ++i) {
        const Measured figure = measure();
        if (!figure) {
            return figure;
        }
        figures.push_back(*figure);
    }
    std::ranges::sort(figures);
    return figures[figures.size() / 2];
}

std::string cell(const Measured& measured, const char* format, double base) {
    if (!measured) {
        return "failed: " + measured.error();
    }
    char text[96];
    std::snprintf(text, sizeof text, format, *measured, *measured / base);
    return text;
}

// The loops as the command of a launch: prints its one figure.
int run_loop(int argc, char** argv) {
    const std::string loop = argv[1];
    Measured figure = std::unexpected("usage");
    if (loop == "--open-loop" && argc == 5) {
        figure = halvern_bench::opens_per_second(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    } else if (loop == "--connect-loop" && argc == 5) {
        const std::string path = argv[2];
        figure = halvern_bench::connect_us(path == "-" ? "" : path,
                                           std::string(argv[3]) == "blocking", std::atoi(argv[4]));
    }
    if (!figure) {
        std::fprintf(stderr, "%s: %s\n", loop.c_str(), figure.error().c_str());
        return 1;
    }
    std::printf("%.6f\n", *figure);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]).ends_with("-loop")) {
        return run_loop(argc, argv);
    }
    const auto arguments =
        halvern_bench::rounds_arguments(argc, argv, "halvern-bench-guarded-calls");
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
    const std::string workspace = root + "/w";
    std::filesystem::create_directories(workspace);
    const std::string probe = workspace + "/probe.txt";
    ::close(::open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));

    // Opens in all, shared evenly among the threads.
    const int opens = quick ? 4000 : 40000;
    const int many_opens = (quick ? 20 : 200) * kManyThreads;
    const std::vector<std::string> deny_globs{workspace + "/**/*.key"};
    const auto guarded = [&](int threads, int count) {
        return run_for_number(confined(workspace, deny_globs, {},
                                       {"--open-loop", "probe.txt", std::to_string(threads),
                                        std::to_string(count / threads)}),
                              workspace);
    };
    const auto bare = [&](int threads, int count) -> Measured {
        auto rates = halvern_bench::bare_responder_opens(workspace, probe, {threads}, count);
        if (!rates) {
            return std::unexpected(rates.error());
        }
        return rates->front();
    };
    struct OpenRow {
        const char* what;
        Measured one;
        Measured many;
    };
    std::vector<OpenRow> open_rows{
        {"unguarded",
         median(rounds, [&] { return halvern_bench::opens_per_second(probe, 1, opens); }),
         median(rounds,
                [&] {
                    return halvern_bench::opens_per_second(probe, kManyThreads,
                                                           many_opens / kManyThreads);
                })},
        {"bare fanotify responder", median(rounds, [&] { return bare(1, opens); }),
         median(rounds, [&] { return bare(kManyThreads, many_opens); })},
        {"guarded by the stand-in", median(rounds, [&] { return guarded(1, opens); }),
         median(rounds, [&] { return guarded(kManyThreads, many_opens); })},
    };
    const double unguarded_us = 1e6 / open_rows[0].one.value_or(1e6);
    // Every guarded open waits for two such hand-overs: to the guard, and back.
    if (const auto hand_over = halvern_bench::hand_over_round_trip(opens)) {
        std::printf("%s\n", halvern_bench::hand_over_line(*hand_over).c_str());
    } else {
        std::fprintf(stderr, "%s\n", hand_over.error().c_str());
        return 1;
    }
    std::printf("%-36s | %s\n", "one open to read, 1 thread", "mean");
    for (const OpenRow& row : open_rows) {
        const Measured us = row.one ? Measured(1e6 / *row.one) : row.one;
        std::printf("%-36s | %s\n", row.what, cell(us, "%10.2f us (%5.2fx)", unguarded_us).c_str());
    }
    if (const Measured& guarded_one = open_rows[2].one) {
        std::printf("%-36s | %s\n", "",
                    halvern_bench::target_at_most(1e6 / *guarded_one / unguarded_us,
                                                  halvern_bench::kMostGuardedOpen, "x")
                        .c_str());
    }
    const double bare_one = open_rows[1].one.value_or(1.0);
    const double bare_many = open_rows[1].many.value_or(1.0);
    std::printf("%-36s | %-32s | %d threads\n", "opens per second (x of the bare)", "1 thread",
                kManyThreads);
    for (const OpenRow& row : open_rows) {
        std::printf("%-36s | %-32s | %s\n", row.what,
                    cell(row.one, "%12.0f /s (%5.2fx)", bare_one).c_str(),
                    cell(row.many, "%12.0f /s (%5.2fx)", bare_many).c_str());
    }
    const auto of_bare = [](const Measured& rate, double bare_rate) {
        return rate ? halvern_bench::target_at_least(*rate / bare_rate,
                                                     halvern_bench::kLeastOfBareResponder, "x")
                    : std::string("failed");
    };
    std::printf("%-36s | %-32s | %s\n", "", of_bare(open_rows[2].one, bare_one).c_str(),
                of_bare(open_rows[2].many, bare_many).c_str());
    // A user's limit on a launch is what a million opens must fit in; the figure is the whole
    // launch's, start and end included.
    bool million_failed = false;
    if (quick) {
        std::printf("a million guarded opens from %d threads: not run in the quick form\n",
                    kManyThreads);
    } else {
        const auto start = std::chrono::steady_clock::now();
        // At least a million, shared evenly.
        million_failed =
            !guarded(kManyThreads, (kMillion + kManyThreads - 1) / kManyThreads * kManyThreads);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("a million guarded opens from %d threads: %s in %.1f s\n", kManyThreads,
                    million_failed ? "failed" : "done", took);
    }

    const int connects = quick ? 1000 : 10000;
    halvern_macos::network::MacosNetworkPlan tcp_only;
    tcp_only.mode = halvern_macos::network::MacosNetworkPlan::Mode::Unrestricted;
    halvern_macos::network::MacosNetworkPlan every_unix_socket = tcp_only;
    every_unix_socket.unix_sockets.allow_all = true;
    const auto connect = [&](const halvern_macos::network::MacosNetworkPlan& network,
                             const char* socket, const char* blocking) {
        return median(rounds, [&] {
            std::filesystem::remove(workspace + "/listener.sock");
            return run_for_number(
                confined(workspace, {}, network,
                         {"--connect-loop", socket, blocking, std::to_string(connects)}),
                workspace);
        });
    };
    struct ConnectRow {
        const char* what;
        Measured us;
    };
    const std::vector<ConnectRow> connect_rows{
        {"TCP loopback, blocking, no Unix sockets (unsupervised)",
         connect(tcp_only, "-", "blocking")},
        {"TCP loopback, non-blocking, no Unix sockets (unsupervised)",
         connect(tcp_only, "-", "nonblocking")},
        {"Unix stream, blocking, every Unix socket allowed",
         connect(every_unix_socket, "listener.sock", "blocking")},
        {"Unix stream, non-blocking, every Unix socket allowed",
         connect(every_unix_socket, "listener.sock", "nonblocking")},
        {"TCP loopback, blocking, every Unix socket allowed",
         connect(every_unix_socket, "-", "blocking")},
        {"TCP loopback, non-blocking, every Unix socket allowed",
         connect(every_unix_socket, "-", "nonblocking")},
    };
    const double unsupervised_us = connect_rows.front().us.value_or(1.0);
    std::printf("%-58s | %s\n", "one connect, inside the command", "mean");
    for (const ConnectRow& row : connect_rows) {
        std::printf("%-58s | %s\n", row.what,
                    cell(row.us, "%10.2f us (%5.2fx)", unsupervised_us).c_str());
    }
    std::filesystem::remove_all(root);
    const bool failed =
        std::ranges::any_of(open_rows, [](const OpenRow& row) { return !row.one || !row.many; }) ||
        std::ranges::any_of(connect_rows, [](const ConnectRow& row) { return !row.us; }) ||
        million_failed;
    return failed ? 1 : 0;
}
