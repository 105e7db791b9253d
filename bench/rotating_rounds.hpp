#pragma once

// Timing several ways of doing one piece of work on a shared, noisy machine: each round runs
// every way once, starting one further along each round, so that no way always runs after the
// same other one (a page cache warmed, a processor left busy), and each way's figure is the
// least and the median of its rounds.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

namespace halvern_bench {

// The seconds one way took in each round it ran.
struct RoundTimes {
    std::vector<double> seconds;

    double least() const { return *std::ranges::min_element(seconds); }
    double median() const {
        std::vector<double> sorted = seconds;
        std::ranges::sort(sorted);
        const std::size_t middle = sorted.size() / 2;
        return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
    }
};

// Runs each of `ways` (which gives its seconds, or nothing when it cannot run) `rounds` times in
// rotating order. A way that cannot run is not tried again and gives nothing.
inline std::vector<std::optional<RoundTimes>> rotating_rounds(
    const std::vector<std::function<std::optional<double>()>>& ways, int rounds) {
    std::vector<std::optional<RoundTimes>> times(ways.size(), RoundTimes{});
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t step = 0; step < ways.size(); ++step) {
            const std::size_t way = (static_cast<std::size_t>(round) + step) % ways.size();
            if (!times[way]) {
                continue;
            }
            if (const auto seconds = ways[way]()) {
                times[way]->seconds.push_back(*seconds);
            } else {
                times[way].reset();
            }
        }
    }
    return times;
}

}  // namespace halvern_bench
