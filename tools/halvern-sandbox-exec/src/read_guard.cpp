// Refusing opens of names under the profile's deny globs, whenever the names appear.
#include "read_guard.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string_view>

#include "confine.hpp"
#include "halvern_path/join.hpp"
#include "halvern_path/lexical.hpp"
#include "halvern_platform/mountinfo.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys/try.hpp"
#include "mounts.hpp"
#include "name_lookup.hpp"
#include "pid_namespace.hpp"

namespace halvern_sandbox_exec {

namespace {

using halvern_sys::UniqueFd;

bool exists_as_directory(const std::string& path) {
    struct stat metadata {};
    return ::lstat(path.c_str(), &metadata) == 0 && S_ISDIR(metadata.st_mode);
}

// The directories whose mounts are watched: each glob's fixed directory, or where it does not
// exist yet its nearest existing ancestor (the host may make the rest), outermost only. The
// root is never one: every open of the system would wait on the guard.
// `complete` tells whether every pattern got one.
std::vector<std::string> watched_directories(const std::vector<PathPattern>& patterns,
                                             bool& complete) {
    std::vector<std::string> directories;
    complete = true;
    for (const PathPattern& pattern : patterns) {
        std::string directory = pattern.directory();
        while (directory != "/" && !exists_as_directory(directory)) {
            const std::size_t slash = directory.rfind('/');
            directory = slash == 0 ? "/" : directory.substr(0, slash);
        }
        if (directory != "/") {
            directories.push_back(std::move(directory));
        } else {
            complete = false;
        }
    }
    std::ranges::sort(directories);
    std::vector<std::string> outermost;
    for (std::string& directory : directories) {
        if (outermost.empty() || !halvern_path::is_within(directory, outermost.back())) {
            outermost.push_back(std::move(directory));
        }
    }
    return outermost;
}

// Every mount point of this namespace at or below `directory`.
std::expected<std::vector<std::string>, ExecError> mounts_within(const std::string& directory) {
    auto text = halvern_sys::read_file("/proc/self/mountinfo");
    if (!text) {
        return std::unexpected(
            ExecError::confinement("cannot read the mount table: " + text.error().message()));
    }
    std::vector<std::string> found;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5 && fields >> field; ++i) {
        }
        const std::string point = halvern_platform::unescape_mountinfo_field(field);
        if (halvern_path::is_within(point, directory) &&
            std::ranges::find(found, point) == found.end()) {
            found.push_back(point);
        }
    }
    return found;
}

// `directory` made a mount of its own to be marked, or where it is gone since it was chosen its
// nearest existing ancestor, as for a fixed directory missing at launch; nothing for the root.
std::expected<std::optional<std::string>, ExecError> watched_mount(std::string directory) {
    while (directory != "/") {
        if (is_mount_root(AT_FDCWD, directory.c_str()) || HALVERN_TRY(bind_in_place(directory))) {
            return directory;
        }
        directory = halvern_path::parent_by_components(directory).value_or("/");
    }
    return std::nullopt;
}

struct Guard {
    int group;
    int processes;
    pid_t relay;
    NameRules rules;
    int started;  // written once the thread is set up
};

// The guard cannot go on: the opens it no longer answers would wait for good, and closing the
// group would let them and every later one through, so the launch ends.
[[noreturn]] void give_up(std::string_view what, int error_number) {
    PidNamespace::end_launch(os_failure(what, error_number));
}

// Answers one open; its file's descriptor stays open until then, as the kernel tells the
// event by that number.
void answer(int group, const fanotify_response& response) {
    if (::write(group, &response, sizeof response) != static_cast<ssize_t>(sizeof response)) {
        give_up("the guard of denied names cannot answer an open", errno);
    }
}

// Answers every permission event: an open of a file or directory whose name the profile denies
// reading is refused, any other allowed. Runs in the relay with no capability and in no Landlock
// domain, apart from the supervisor's worker, whose own opens raise events too. Nothing here waits
// on what the command controls: the kernel opens each event's file without waiting (O_NONBLOCK),
// and the thread neither opens nor reads any file of the command's.
void* answer_events(void* argument) {
    const auto* guard = static_cast<const Guard*>(argument);
    const bool dropped = drop_thread_privileges();
    (void)::write(guard->started, dropped ? "1" : "0", 1);
    if (!dropped) {
        return nullptr;
    }
    alignas(fanotify_event_metadata) char buffer[4096];
    while (true) {
        const ssize_t length = ::read(guard->group, buffer, sizeof buffer);
        if (length < 0 && errno != EBADF && errno != EFAULT) {
            // The kernel could not open an event's file for this thread (a lease that the open
            // would break, no descriptor or memory to spare) and refused that open itself, or
            // the wait was interrupted: the next event is answered as ever.
            continue;
        }
        if (length <= 0) {
            give_up("the guard of denied names cannot read its events", length < 0 ? errno : EIO);
        }
        const auto* event = reinterpret_cast<const fanotify_event_metadata*>(buffer);
        for (ssize_t left = length; FAN_EVENT_OK(event, left);
             event = FAN_EVENT_NEXT(event, left)) {
            if (event->fd < 0) {
                continue;
            }
            // The relay's own opens are the supervisor's, of names it has judged already.
            if (event->pid == guard->relay) {
                fanotify_response allowed{event->fd, FAN_ALLOW};
                answer(guard->group, allowed);
                ::close(event->fd);
                continue;
            }
            // A name that cannot be told (longer than PATH_MAX, say) could be any name; one
            // that is gone is judged by the name it had as well.
            const auto name = name_of(event->fd, guard->processes);
            const bool denied = !name || (*name && guard->rules.denies_object(**name, true));
            fanotify_response response{event->fd,
                                       static_cast<std::uint32_t>(denied ? FAN_DENY : FAN_ALLOW)};
            answer(guard->group, response);
            ::close(event->fd);
        }
    }
}

}  // namespace

std::expected<bool, ExecError> start_read_guard(const ConfinementPlan& plan, int processes) {
    bool complete = false;
    const std::vector<std::string> directories =
        watched_directories(plan.read_denied_patterns, complete);
    if (directories.empty()) {
        return false;
    }
    complete = complete && std::ranges::all_of(plan.readable_hidden_paths, [&](const auto& path) {
                   return std::ranges::any_of(directories, [&path](const std::string& directory) {
                       return halvern_path::is_within(path, directory);
                   });
               });
    // Opened read-only and without waiting, so that an event on a FIFO costs no wait.
    UniqueFd group(::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_UNLIMITED_QUEUE,
                                   O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NONBLOCK));
    if (!group) {
        return std::unexpected(os_failure("cannot watch the opens of denied names", errno));
    }
    for (const std::string& chosen : directories) {
        // A mark holds for one mount: the directory becomes one of its own, and every mount
        // below it is marked as well.
        const std::optional<std::string> directory = HALVERN_TRY(watched_mount(chosen));
        if (!directory) {
            complete = false;
            continue;
        }
        // Directory opens too (FAN_ONDIR): a denied directory that appears during the launch
        // shows nothing of what it holds, as one covered at launch does.
        for (const std::string& point : HALVERN_TRY(mounts_within(*directory))) {
            if (::fanotify_mark(group.get(), FAN_MARK_ADD | FAN_MARK_MOUNT,
                                FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM | FAN_ONDIR, AT_FDCWD,
                                point.c_str()) != 0 &&
                !name_vanished(errno)) {
                return std::unexpected(os_failure("cannot watch the opens below " + point, errno));
            }
        }
    }
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) {
        return std::unexpected(os_failure("cannot make a pipe", errno));
    }
    const UniqueFd started_read(started[0]);
    const UniqueFd started_write(started[1]);
    // The guard lives as long as the process, as its thread does.
    auto* guard = new Guard{group.release(), processes, ::getpid(), plan.names, started[1]};
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, answer_events, guard) != 0) {
        return std::unexpected(os_failure("cannot start the guard of denied names", EAGAIN));
    }
    pthread_detach(thread);
    // Not forked while the thread is still being set up, holding the C library's locks.
    char byte = 0;
    ssize_t got = 0;
    do {
        got = ::read(started_read.get(), &byte, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1 || byte != '1') {
        return std::unexpected(ExecError::confinement("the guard of denied names did not start"));
    }
    return complete;
}

}  // namespace halvern_sandbox_exec
