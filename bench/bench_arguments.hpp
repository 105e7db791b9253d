#pragma once

// What the benchmarks share at their start: their few arguments and a directory of their own.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace halvern_bench {

// `--quick` (one short round) and `--rounds R`.
struct RoundsArguments {
    int rounds = 3;
    bool quick = false;
};

// The arguments of a benchmark that takes only those, or nothing (after its usage, printed) when
// it was given something else.
inline std::optional<RoundsArguments> rounds_arguments(int argc, char** argv, const char* name) {
    RoundsArguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--quick") {
            arguments.quick = true;
            arguments.rounds = 1;
        } else if (argument == "--rounds" && i + 1 < argc) {
            arguments.rounds = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--rounds R]\n", name);
            return std::nullopt;
        }
    }
    return arguments;
}

// A new directory under /tmp, by the name its links lead to, or nothing (after why) when none can
// be made.
inline std::optional<std::string> bench_directory() {
    char pattern[] = "/tmp/halvern-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return std::nullopt;
    }
    return std::filesystem::canonical(pattern).string();
}

}  // namespace halvern_bench
