// Refusing opens of names under the profile's deny globs, whenever the names appear.
#include "read_guard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "confine.hpp"
#include "descriptor_passing.hpp"
#include "halvern_macos/seatbelt/profile_descriptor.hpp"
#include "halvern_path/join.hpp"
#include "halvern_path/lexical.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys/try.hpp"
#include "mount_table.hpp"
#include "mounts.hpp"
#include "name_lookup.hpp"
#include "pid_namespace.hpp"

namespace halvern_sandbox_exec {

namespace {

using halvern_sys::UniqueFd;

// How long the keeper of the guard's group may take to say that it holds it.
constexpr int kKeeperAnswerMs = 10'000;

bool exists_as_directory(const std::string& path) {
    struct stat metadata {};
    return ::lstat(path.c_str(), &metadata) == 0 && S_ISDIR(metadata.st_mode);
}

// The directories whose mounts are watched: each glob's fixed directory, or where it does not
// exist yet its nearest existing ancestor (the host may make the rest), outermost only. That
// may be the root: the marks are on the launch's own mounts, so then every open of the launch
// waits for the guard, and nothing outside it does.
std::vector<std::string> watched_directories(const std::vector<PathPattern>& patterns) {
    std::vector<std::string> directories;
    for (const PathPattern& pattern : patterns) {
        std::string directory = pattern.directory();
        while (directory != "/" && !exists_as_directory(directory)) {
            const std::size_t slash = directory.rfind('/');
            directory = slash == 0 ? "/" : directory.substr(0, slash);
        }
        directories.push_back(std::move(directory));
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

// The mounts marked for the watched `directory`, a mount's root: every mount at or below it, and
// every mount through which an alias shows some of its names elsewhere.
std::expected<std::vector<std::string>, ExecError> reach_of(
    const std::string& directory, const std::vector<MountAlias>& aliases) {
    const std::vector<MountEntry> mounts = HALVERN_TRY(read_mounts());
    std::vector<std::string> points;
    const auto mark = [&points](const std::string& point) {
        if (std::ranges::find(points, point) == points.end()) {
            points.push_back(point);
        }
    };
    for (const MountEntry& entry : mounts) {
        if (halvern_path::is_within(entry.point, directory)) {
            mark(entry.point);
        }
    }
    for (const MountAlias& alias : aliases) {
        if (halvern_path::is_within(alias.stands_for, directory) ||
            halvern_path::is_within(directory, alias.stands_for)) {
            mark(alias.seen);  // marks the mount the alias's names are reached through
        }
    }
    return points;
}

// `directory` made a mount of its own to be marked, or where it is gone since it was chosen its
// nearest existing ancestor, as for a fixed directory missing at launch; the root is a mount's
// root always.
std::expected<std::string, ExecError> watched_mount(std::string directory) {
    while (directory != "/") {
        if (is_mount_root(AT_FDCWD, directory.c_str()) || HALVERN_TRY(bind_in_place(directory))) {
            return directory;
        }
        directory = halvern_path::parent_by_components(directory).value_or("/");
    }
    return directory;
}

struct Guard {
    int group;
    int processes;
    pid_t relay;
    NameRules rules;
    int started;  // written once each thread is set up
    // The events of directories deeper than the kernel tells, for the thread that tells their
    // names by walking (each an event's descriptor, which that thread answers and closes).
    int deep_events_read;
    int deep_events_write;
};

// The launch's init, whose only opens once the command runs are its supervisor's.
std::atomic<pid_t> supervisor_process{-1};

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

// Answers the open of the event's file `fd` by its `name` and closes it: refused when the profile
// denies reading that name or a name it stands for through another mount, or when the name
// cannot be told (it could be any name); a name that is gone is judged by the name it had as
// well.
void judge_open(const Guard& guard, int fd, const Answer<std::optional<std::string>>& name) {
    const bool denied = !name || (*name && guard.rules.denies_object(**name, true));
    const fanotify_response response{fd, static_cast<std::uint32_t>(denied ? FAN_DENY : FAN_ALLOW)};
    answer(guard.group, response);
    ::close(fd);
}

// Tells the names of directories deeper than the kernel tells and answers their opens. Its
// walk opens the directories on the way, which raise events of their own: the reader of the
// events answers those as the relay's, so it never waits for this thread, and this thread
// never for itself.
void* tell_deep_names(void* argument) {
    const auto* guard = static_cast<const Guard*>(argument);
    const bool dropped = drop_thread_privileges();
    (void)::write(guard->started, dropped ? "1" : "0", 1);
    if (!dropped) {
        return nullptr;
    }
    keep_own_descriptor_directory(guard->processes);
    while (true) {
        int fd = -1;
        const ssize_t got = ::read(guard->deep_events_read, &fd, sizeof fd);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != static_cast<ssize_t>(sizeof fd)) {
            give_up("the guard of denied names cannot take a deep name", got < 0 ? errno : EIO);
        }
        judge_open(*guard, fd, name_of(fd, guard->processes, Telling::Walking));
    }
}

// Hands the event of `fd` to the thread that tells deep names, unless it is no directory (a
// file's name is told without opens) or that thread has more than it can take at once.
bool hand_over_deep_name(const Guard& guard, int fd) {
    struct stat metadata {};
    return ::fstat(fd, &metadata) == 0 && S_ISDIR(metadata.st_mode) &&
           ::write(guard.deep_events_write, &fd, sizeof fd) == static_cast<ssize_t>(sizeof fd);
}

// Answers permission events as they come, in each of the threads that read the group's queue
// (each event goes to one of them): an open of a file or directory whose name the profile denies
// reading is refused, any other allowed. Runs in the relay with no capability and in no Landlock
// domain. Nothing here waits on what the command controls: the kernel opens each event's file
// without waiting (O_NONBLOCK), and the thread neither opens nor reads any file of the command's.
void* answer_events(void* argument) {
    const auto* guard = static_cast<const Guard*>(argument);
    // Each reader waits in a set of its own, where the queue is an exclusive entry: a new event
    // wakes the first reader that is waiting and no other, so a lone opener's events wake one
    // thread, and the next reader only while the ones before it are busy answering.
    const UniqueFd waiting(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event queue{};
    queue.events = EPOLLIN | EPOLLEXCLUSIVE;
    const bool ready = drop_thread_privileges() && waiting &&
                       ::epoll_ctl(waiting.get(), EPOLL_CTL_ADD, guard->group, &queue) == 0;
    (void)::write(guard->started, ready ? "1" : "0", 1);
    if (!ready) {
        return nullptr;
    }
    keep_own_descriptor_directory(guard->processes);
    alignas(fanotify_event_metadata) char buffer[4096];
    while (true) {
        epoll_event woken{};
        if (::epoll_wait(waiting.get(), &woken, 1, -1) < 0 && errno != EINTR) {
            give_up("the guard of denied names cannot wait for its events", errno);
        }
        const ssize_t length = ::read(guard->group, buffer, sizeof buffer);
        if (length < 0 && errno != EBADF && errno != EFAULT) {
            // Another reader took the events first (the queue reads without waiting), or the
            // kernel could not open an event's file for this thread (a lease that the open would
            // break, no descriptor or memory to spare) and refused that open itself: the next
            // event is answered as ever.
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
            // The relay's own opens are the walks of deep names, and the init's the
            // supervisor's, of names it has judged already.
            if (event->pid == guard->relay || event->pid == supervisor_process.load()) {
                fanotify_response allowed{event->fd, FAN_ALLOW};
                answer(guard->group, allowed);
                ::close(event->fd);
                continue;
            }
            const auto name = name_of(event->fd, guard->processes, Telling::WithoutOpens);
            if (!name && name.error() == ENAMETOOLONG && hand_over_deep_name(*guard, event->fd)) {
                continue;
            }
            judge_open(*guard, event->fd, name);
        }
    }
}

}  // namespace

void let_guard_through(pid_t process) {
    supervisor_process.store(process);
}

std::expected<int, ExecError> start_read_guard(const ConfinementPlan& plan, int processes) {
    const std::vector<std::string> directories = watched_directories(plan.read_denied_patterns);
    if (directories.empty()) {
        return -1;
    }
    // Events' files opened read-only and without waiting, so that an event on a FIFO costs no
    // wait; the queue read without waiting, as its readers wait for it each in its own set.
    UniqueFd group(
        ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_UNLIMITED_QUEUE | FAN_NONBLOCK,
                        O_RDONLY | O_LARGEFILE | O_CLOEXEC | O_NONBLOCK));
    if (!group) {
        return std::unexpected(os_failure("cannot watch the opens of denied names", errno));
    }
    for (const std::string& chosen : directories) {
        // A mark holds for one mount: the directory becomes one of its own, and every mount
        // below it is marked as well.
        const std::string directory = HALVERN_TRY(watched_mount(chosen));
        const std::vector<std::string> points =
            HALVERN_TRY(reach_of(directory, plan.names.aliases()));
        // Directory opens too (FAN_ONDIR): a denied directory shows nothing of what it holds.
        for (const std::string& point : points) {
            if (::fanotify_mark(group.get(), FAN_MARK_ADD | FAN_MARK_MOUNT,
                                FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM | FAN_ONDIR, AT_FDCWD,
                                point.c_str()) == 0 ||
                name_vanished(errno)) {
                continue;
            }
            // The kernel's process filesystem takes no permission marks; it holds no file of
            // the host's, and its links to files (a process's root, descriptors, mapped files)
            // open them on their own mounts, which are marked. Below the watched directory it
            // is left out; as the watched directory itself it is refused.
            if (errno != EINVAL || point == directory) {
                return std::unexpected(os_failure("cannot watch the opens below " + point, errno));
            }
        }
    }
    int started[2];
    int deep[2];
    if (::pipe2(started, O_CLOEXEC) != 0) {
        return std::unexpected(os_failure("cannot make a pipe", errno));
    }
    const UniqueFd started_read(started[0]);
    const UniqueFd started_write(started[1]);
    // The reader never waits to hand a deep name over: with the pipe full it refuses the open.
    if (::pipe2(deep, O_CLOEXEC) != 0 || ::fcntl(deep[1], F_SETFL, O_NONBLOCK) != 0) {
        return std::unexpected(os_failure("cannot make a pipe", errno));
    }
    // The guard lives as long as the process, as its threads do.
    const int group_fd = group.release();
    auto* guard =
        new Guard{group_fd, processes, ::getpid(), plan.names, started[1], deep[0], deep[1]};
    // Two readers of the queue: every answer wakes every opener still waiting for one, and that
    // walk is the answering thread's, so with many openers a second thread answers meanwhile
    // (about 40% more opens a second from 256 threads).
    for (void* (*body)(void*) : {answer_events, answer_events, tell_deep_names}) {
        pthread_t thread{};
        if (pthread_create(&thread, nullptr, body, guard) != 0) {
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
            return std::unexpected(
                ExecError::confinement("the guard of denied names did not start"));
        }
    }
    return group_fd;
}

std::expected<void, ExecError> hand_group_to_keeper(halvern_sys::UniqueFd keeper, int group) {
    if (group < 0 || !keeper) {
        return {};
    }
    const ExecError refused =
        ExecError::confinement("the keeper of the guard of denied names did not take its group");
    if (!send_descriptor(keeper.get(), group)) {
        return std::unexpected(refused);
    }
    // The command must not start before the keeper holds the group; a keeper that does not
    // answer in time is taken to hold nothing.
    pollfd answered{keeper.get(), POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&answered, 1, kKeeperAnswerMs);
    } while (ready < 0 && errno == EINTR);
    char holds = 0;
    if (ready != 1 || ::recv(keeper.get(), &holds, 1, MSG_DONTWAIT) != 1 ||
        holds != halvern_macos::seatbelt::guard_keeper_holds) {
        return std::unexpected(refused);
    }
    return {};
}

}  // namespace halvern_sandbox_exec
