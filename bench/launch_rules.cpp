// The cost of a launch against the number of filesystem rules in its profile, each count against
// the first one measured in the same run; time that grows in proportion to the rules shows as a
// ratio equal to the ratio of the counts. Two profiles: rules whose paths are all missing (the
// read rules skipped, the denials kept and guarded), timed for the host's side alone
// (preparation, both plans, the profile and the command line) and for a whole launch of `true`;
// and rules of which every other path exists, for the host's side alone, since their profile
// outgrows what one argument of a program may hold.
//
//   halvern-bench-launch-rules [--quick] [--rounds R] [COUNT...]   (default 1000 4000 8000)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "launch_road.hpp"

namespace {

struct Measure {
    std::size_t rules;
    double host_ms;
    double launch_ms;
    double existing_host_ms;
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 3;
    std::vector<std::size_t> counts;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--quick") {
            rounds = 1;
            counts = {250, 1000};
        } else if (argument == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (const long count = std::atol(argument.c_str()); count > 0) {
            counts.push_back(static_cast<std::size_t>(count));
        } else {
            std::fprintf(stderr,
                         "usage: halvern-bench-launch-rules [--quick] [--rounds R] "
                         "[COUNT...]\n");
            return 2;
        }
    }
    if (counts.empty()) {
        // Each missing denial of the profile is kept, in its text and in the helper's frame:
        // 8,000 rules (4,000 of them such denials) still launch, 10,000 outgrow the frame.
        counts = {1000, 4000, 8000};
    }
    char directory_template[] = "/tmp/halvern-bench-XXXXXX";
    if (::mkdtemp(directory_template) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string directory = directory_template;
    std::vector<Measure> measures;
    int status = 0;
    for (const std::size_t count : counts) {
        const std::string workspace = directory + "/w" + std::to_string(count);
        std::filesystem::create_directories(workspace + "/missing");
        std::filesystem::create_directories(workspace + "/existing");
        auto road = halvern_bench::LaunchRoad::create(workspace + "/missing", count);
        auto existing = halvern_bench::LaunchRoad::create(workspace + "/existing", count, true);
        if (!road || !existing) {
            std::fprintf(stderr, "no launches under %zu rules: %s\n", count,
                         (road ? existing.error() : road.error()).c_str());
            status = 1;
            break;
        }
        const auto host = halvern_bench::median_ms(rounds, [&] { return road->prepare_once(); });
        const auto launch = halvern_bench::median_ms(rounds, [&] { return road->run_once(); });
        const auto existing_host =
            halvern_bench::median_ms(rounds, [&] { return existing->prepare_once(); });
        for (const auto* measured : {&host, &launch, &existing_host}) {
            if (!*measured) {
                std::fprintf(stderr, "launch under %zu rules failed: %s\n", count,
                             measured->error().c_str());
                status = 1;
            }
        }
        if (status != 0) {
            break;
        }
        measures.push_back({count, *host, *launch, *existing_host});
        std::filesystem::remove_all(workspace);
    }
    std::filesystem::remove_all(directory);
    if (!measures.empty()) {
        std::printf("%-7s | %-29s | %-29s | %-29s\n", "rules", "missing: host side",
                    "missing: launch of true", "half existing: host side");
        const Measure& base = measures.front();
        const auto cell = [](double ms, double base_ms) {
            char text[64];
            std::snprintf(text, sizeof text, "%10.1f ms (%5.1fx)", ms, ms / base_ms);
            return std::string(text);
        };
        for (const Measure& m : measures) {
            std::printf("%-7zu | %-29s | %-29s | %-29s\n", m.rules,
                        cell(m.host_ms, base.host_ms).c_str(),
                        cell(m.launch_ms, base.launch_ms).c_str(),
                        cell(m.existing_host_ms, base.existing_host_ms).c_str());
        }
        std::printf(
            "(ratios against %zu rules; in proportion they equal the ratio of the counts)\n",
            base.rules);
    }
    return status;
}
