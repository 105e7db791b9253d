#pragma once

// A loop of stream connects to a listener of the same process, run as the command of a launch:
// only the connects are timed, so the accepts and closes around them weigh on no figure.
#include <expected>
#include <string>

namespace halvern_bench {

// Microseconds per connect of `connects` sockets (non-blocking ones when `blocking` is false)
// to a listener on the Unix socket `socket_path` (made here; relative to the working directory)
// or, when it is empty, on TCP loopback; the failure's text when a call fails.
std::expected<double, std::string> connect_us(const std::string& socket_path, bool blocking,
                                              int connects);

}  // namespace halvern_bench
