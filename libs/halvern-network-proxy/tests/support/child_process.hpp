#pragma once

// Runs a real program as a child process, the way a sandboxed command would be run: no shell,
// an environment of the test's own choosing, standard input empty, standard output and error
// captured, and a kill once its time limit has passed, so a hanging client fails the test
// instead of hanging it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace halvern_test {

struct ChildResult {
    // The exit code; -1 when the child did not exit normally (killed, signalled, not started).
    int exit_code = -1;
    bool timed_out = false;
    std::string out;
    std::string err;
};

namespace child_detail {

inline std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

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
        const int ready = ::poll(entries, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        for (int i = 0; i < 2 && ready > 0; ++i) {
            if (entries[i].fd < 0 || entries[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t count = ::read(entries[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(count));
            } else if (count == 0 || errno != EINTR) {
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
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) {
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
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        return result;
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // Every descriptor of this process is close-on-exec already; this also covers any that a
    // library opened without the flag, so the child holds only its three standard streams.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    auto argv = child_detail::pointers(arguments);
    auto envp = child_detail::pointers(environment);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned == 0) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        const bool drained = child_detail::drain(out_pipe[0], err_pipe[0], result, deadline);
        if (!drained || !child_detail::reap(pid, status, deadline)) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        if (!result.timed_out && WIFEXITED(status)) {
            result.exit_code = WEXITSTATUS(status);
        }
    } else {
        result.err = "posix_spawn failed with error " + std::to_string(spawned);
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
}

}  // namespace halvern_test
