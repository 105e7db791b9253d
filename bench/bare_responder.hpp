#pragma once

// The least a fanotify permission guard can cost on this kernel: one group of the content class,
// a mount mark for opens as the stand-in's guard of reads makes, and one thread that allows every
// event as soon as it reads it, judging nothing.
#include <expected>
#include <string>
#include <vector>

namespace halvern_bench {

// Opens per second of the open loop for each count of `threads` (`opens` opens of `file` in all,
// shared evenly), while the mount of `directory` is marked and the bare responder answers.
// Runs in a child process of its own mount namespace, where `directory` is bound onto itself
// to be a mount of its own: the mark reaches no open of any other process. Needs root.
std::expected<std::vector<double>, std::string> bare_responder_opens(
    const std::string& directory, const std::string& file, const std::vector<int>& threads,
    int opens);

}  // namespace halvern_bench
