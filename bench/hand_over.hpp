#pragma once

// What one thread waking another costs on this machine, the toll under every supervised call
// and guarded open: a byte passed between two threads through pipes and back, with both threads
// held to one processor and then to two. Where an idle processor halts at once (a virtual
// machine whose guest does not poll before it halts), waking a thread on another processor
// costs tens of microseconds against a few on one, and the supervised figures are read
// against that.
#include <expected>
#include <optional>
#include <string>

namespace halvern_bench {

struct HandOver {
    double one_processor_us;                  // a round trip, both threads on one processor
    std::optional<double> two_processors_us;  // on two, where this process may use two
};

// The mean round trip of `rounds` of them each way.
std::expected<HandOver, std::string> hand_over_round_trip(int rounds);

// The line the benchmarks print for it: "a hand-over to another thread and back: ...".
std::string hand_over_line(const HandOver& measured);

}  // namespace halvern_bench
