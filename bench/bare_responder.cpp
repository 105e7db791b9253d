/*
 * Measures how many opens a minimal permission guard lets through, by forking a child that sets up
 * the guard and times the loop against it. The child isolates its mounts, marks the directory's
 * mount and starts a detached thread that answers events while the main thread generates the
 * opens. Each figure returns over a pipe as a raw double, in the order of the thread counts. The
 * parent accepts the figures only if the full number of bytes arrived and the child exited with 0.
 */
#include "bare_responder.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "open_loop.hpp"

namespace halvern_bench {

namespace {

// Allows every event of `group` until the process ends.
[[noreturn]] void allow_everything(int group) {
    alignas(fanotify_event_metadata) char buffer[4096];
    while (true) {
        // One read may return several queued events, back to back in the buffer.
        const ssize_t length = ::read(group, buffer, sizeof buffer);
        if (length <= 0) {
            if (length < 0 && errno == EINTR) {
                continue;
            }
            std::perror("reading the fanotify group");
            ::_exit(3);
        }
        const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
        // FAN_EVENT_NEXT also takes the event's length off `left`: two events of 24 bytes step it
        // from 48 to 24 to 0, where FAN_EVENT_OK ends the loop.
        for (ssize_t left = length; FAN_EVENT_OK(event, left);
             event = FAN_EVENT_NEXT(event, left)) {
            // An event without a descriptor, such as a queue overflow, holds no open that waits
            // for an answer.
            if (event->fd < 0) {
                continue;
            }
            // The kernel matches the answer to the waiting open by this descriptor number, so the
            // descriptor is closed only after the write.
            const fanotify_response allowed{event->fd, FAN_ALLOW};
            if (::write(group, &allowed, sizeof allowed) != sizeof allowed) {
                std::perror("answering an open");
                ::_exit(3);
            }
            ::close(event->fd);
        }
    }
}

// In the child: marks `directory` and runs the loops, writing one figure per count to `out`.
[[noreturn]] void measure(const std::string& directory, const std::string& file,
                          const std::vector<int>& threads, int opens, int out) {
    const auto fail = [](const char* what) {
        std::fprintf(stderr, "bare responder: %s: %s\n", what, std::strerror(errno));
        ::_exit(2);
    };
    if (::unshare(CLONE_NEWNS) != 0) {
        fail("unshare");
    }
    // Without this, on a system with shared mounts, the bind below would propagate out of the new
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fail("making the mounts private");
    }
    if (::mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        fail("binding the directory onto itself");
    }
    // Permission events need a content class group; the second argument sets how the descriptors
    // delivered with events are opened.
    const int group = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (group < 0) {
        fail("fanotify_init");
    }
    if (::fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD,
                        directory.c_str()) != 0) {
        fail("fanotify_mark");
    }
    // Must run before the first measured open, which blocks until its event is answered.
    std::thread(allow_everything, group).detach();
    for (const int count : threads) {
        // Integer division drops the remainder: 1000 opens over 3 threads pass 333. A count must
        // not be zero.
        const auto rate = opens_per_second(file, count, opens / count);
        if (!rate) {
            std::fprintf(stderr, "bare responder: %s\n", rate.error().c_str());
            ::_exit(2);
        }
        if (::write(out, &*rate, sizeof *rate) != sizeof *rate) {
            fail("reporting");
        }
    }
    ::_exit(0);  // the responder is still waiting for events; nothing is left to answer
}

}  // namespace

std::expected<std::vector<double>, std::string> bare_responder_opens(
    const std::string& directory, const std::string& file, const std::vector<int>& threads,
    int opens) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return std::unexpected(std::string("fork: ") + std::strerror(errno));
    }
    if (child == 0) {
        ::close(pipe[0]);
        measure(directory, file, threads, opens, pipe[1]);
    }
    ::close(pipe[1]);
    std::vector<double> rates(threads.size());
    std::size_t got = 0;
    const std::size_t wanted = rates.size() * sizeof(double);
    // A pipe may deliver fewer bytes than asked for, so reading resumes at `got`; three counts
    // want 24 bytes. End of file comes early if the child stops before its last figure.
    while (got < wanted) {
        const ssize_t n =
            ::read(pipe[0], reinterpret_cast<char*>(rates.data()) + got, wanted - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got != wanted || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::unexpected("the bare responder's loop failed");
    }
    return rates;
}

}  // namespace halvern_bench
