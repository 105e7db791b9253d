#pragma once

// A figure beside the goal it is held to, so that a run says itself whether each goal holds
// on the machine at hand, rather than leaving the comparison to whoever reads the figures.
#include <cstdio>
#include <string>

namespace halvern_bench {

// The goals supervised work is held to: a supervised call's average, a guarded open of an
// allowed file against an unguarded one, and the guard's opens a second against a bare
// responder's on the same kernel.
constexpr double kMostPerCallUs = 20;
constexpr double kMostGuardedOpen = 4;
constexpr double kLeastOfBareResponder = 0.7;

// "(target <= 5x: met)" for a figure that must not exceed `most`, written in `unit` after the
// number ("x", " us", " s").
inline std::string target_at_most(double figure, double most, const char* unit) {
    char text[96];
    std::snprintf(text, sizeof text, "(target <= %g%s: %s)", most, unit,
                  figure <= most ? "met" : "not met");
    return text;
}

// "(target >= 0.7x: met)" for a figure that must reach `least`.
inline std::string target_at_least(double figure, double least, const char* unit) {
    char text[96];
    std::snprintf(text, sizeof text, "(target >= %g%s: %s)", least, unit,
                  figure >= least ? "met" : "not met");
    return text;
}

}  // namespace halvern_bench
