#pragma once

// Threads opening one existing file to read it, in a loop: the same loop whether the opens are
// guarded by the stand-in, answered by a bare fanotify responder, or not watched at all, so that
// their figures differ only by what answers the opens.
#include <expected>
#include <string>

namespace halvern_bench {

// Opens per second of `threads` threads together, each opening and closing `path` `opens`
// times, all started at once; the failure's text when an open fails.
std::expected<double, std::string> opens_per_second(const std::string& path, int threads,
                                                    int opens);

}  // namespace halvern_bench
