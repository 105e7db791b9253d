#pragma once

namespace halvern_platform {

// For a child between fork and exec: every signal back to its default disposition and an empty
// signal mask. Ignored signals survive exec, and a caller may ignore SIGPIPE, so a program we
// start would otherwise inherit them. 0, or -1 with errno set by the call that failed, as the
// system calls it makes. Async-signal-safe.
[[nodiscard]] int reset_signals_for_exec();

}  // namespace halvern_platform
