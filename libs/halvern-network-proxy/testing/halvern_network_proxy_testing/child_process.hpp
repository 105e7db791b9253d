#pragma once

// Runs a real program as a child process, the way a sandboxed command would be run: no shell,
// an environment of the test's own choosing, standard input empty, standard output and error
// captured, and a kill once its time limit has passed, so a hanging client fails the test
// instead of hanging it.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "halvern_sys/io.hpp"
#include "halvern_sys/spawn.hpp"

namespace halvern_test {

struct ChildResult {
    // The exit code; -1 when the child did not exit normally (killed, signalled, not started).
    int exit_code = -1;
    bool timed_out = false;
    std::string out;
    std::string err;
};

namespace child_detail {

// Reads both pipes until they end or the deadline passes; false when the deadline passed.
inline bool drain(int out_fd, int err_fd, ChildResult& result,
                  std::chrono::steady_clock::time_point deadline) {
    pollfd entries[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    while (open_pipes > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        const int ready = halvern_sys::retry_on_interrupt(
            [&] { return ::poll(entries, 2, static_cast<int>(left.count())); });
        if (ready < 0) {
            return false;
        }
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (entries[i].fd < 0 || entries[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const auto count = halvern_sys::read_some(entries[i].fd, buffer);
            if (count && *count > 0) {
                sinks[i]->append(buffer, *count);
            } else {
                entries[i].fd = -1;
                --open_pipes;
            }
        }
    }
    return true;
}

// Waits for the child until the deadline; false when it is still running then.
inline bool reap(pid_t pid, int& status, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto done = halvern_sys::wait_for_child(pid, WNOHANG);
        if (!done || *done) {
            status = done ? **done : status;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace child_detail

// `arguments` begins with the program's name; `environment` is the child's whole environment.
inline ChildResult run_child(const std::string& program, std::vector<std::string> arguments,
                             std::vector<std::string> environment,
                             std::chrono::milliseconds limit) {
    ChildResult result;
    auto out_pipe = halvern_sys::make_pipe();
    auto err_pipe = halvern_sys::make_pipe();
    if (!out_pipe || !err_pipe) {
        return result;
    }
    halvern_sys::SpawnRequest request;
    request.program = program;
    request.arguments = std::move(arguments);
    request.environment = std::move(environment);
    // Standard input stays /dev/null; the child holds nothing above its three streams.
    request.standard_streams = {-1, out_pipe->write.get(), err_pipe->write.get()};
    const auto spawned = halvern_sys::spawn(request);
    out_pipe->write.reset();
    err_pipe->write.reset();
    if (!spawned) {
        result.err = "posix_spawn failed: " + spawned.error().message();
        return result;
    }
    const pid_t pid = *spawned;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    const bool drained =
        child_detail::drain(out_pipe->read.get(), err_pipe->read.get(), result, deadline);
    if (!drained || !child_detail::reap(pid, status, deadline)) {
        result.timed_out = true;
        ::kill(pid, SIGKILL);
        if (const auto waited = halvern_sys::wait_for_child(pid); waited && *waited) {
            status = **waited;
        }
    }
    if (!result.timed_out && WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    }
    return result;
}

}  // namespace halvern_test
