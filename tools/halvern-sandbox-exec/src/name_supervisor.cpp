// The supervisor that judges and carries out the command's name-creating calls.
#include "name_supervisor.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "confine.hpp"
#include "halvern_sys/io_error.hpp"
#include "halvern_sys/seccomp_hand_over.hpp"
#include "halvern_sys/try.hpp"
#include "name_operations.hpp"
#include "name_sockets.hpp"
#include "pending_signals.hpp"
#include "pid_namespace.hpp"
#include "socket_files.hpp"

#ifndef PIDFD_THREAD
#define PIDFD_THREAD O_EXCL
#endif

namespace halvern_sandbox_exec {

namespace {

using halvern_sys::UniqueFd;
template <class T>
using Answer = std::expected<T, int>;

void answer(int listener, std::uint64_t id, NameOutcome outcome);

bool still_held(int listener, std::uint64_t id) {
    return ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) == 0;
}

// What the listener shows now: POLLIN while a call waits to be taken, POLLHUP once every
// process under its filter has ended.
short listener_events(int listener) {
    pollfd now{listener, POLLIN, 0};
    return ::poll(&now, 1, 0) > 0 ? now.revents : 0;
}

// At most this many calls (opens, connects, sends) wait at once, each in a thread of its own; past
// them a call that may wait fails with EAGAIN, so that what a command leaves waiting costs the
// launch a bounded number of threads and descriptors.
constexpr int kWaitingOpens = 64;

// How often a waiting open looks whether its caller still waits for it: nothing else wakes it
// when the caller is killed.
constexpr long kWaitingOpenCheckNanoseconds = 50'000'000;

// What interrupts a waiting open for that look, sent to its own thread alone: a signal the init
// never passes on, so that one sent to the whole init and taken by such a thread is lost to
// nothing.
constexpr int kInterruptSignal = SIGSYS;

void interrupted(int) {}

// The kernel's own answer for a call that a signal interrupted (no user header has it): once the
// caller's handler has run, the kernel ends the call with EINTR, or makes it again when the
// handler asked for restarts, as it does for an open that waits unsupervised.
constexpr int kRestartCall = 512;

// An open that may wait, judged and handed out of the supervisor: a thread of its own opens it
// (and truncates the file, for a truncation), answers the command and ends, and so does one
// whose caller has gone meanwhile.
struct WaitingOpen {
    int listener;
    std::uint64_t id;
    std::optional<JudgedObject> object;  // the open's, or none for a call of `wait_with`
    std::function<NameOutcome()> wait_with;
    int flags;
    std::optional<off_t> truncate_to;
    const NameRules* rules;  // by which a truncation is judged when it is made
    int processes;
    pid_t process;  // the caller's ids in the command's own /proc
    pid_t thread;
    std::atomic<int>* waiting;  // how many such threads there are
};

// The open, interrupted every little while by a timer of this thread's own, and given up once
// its caller no longer waits (killed, say), or a signal that the caller handles waits for it:
// the call waits for its answer killably only, so nothing else lets that handler run. An
// interrupted open of a FIFO, or one waiting for a lease's break, loses nothing, and is made
// again as the kernel restarts one.
NameOutcome open_while_held(const WaitingOpen& open) {
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = kInterruptSignal;
    event._sigev_un._tid = static_cast<pid_t>(::gettid());  // sigev_notify_thread_id
    timer_t timer{};
    if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
        return failed(EAGAIN);
    }
    const itimerspec every{{0, kWaitingOpenCheckNanoseconds}, {0, kWaitingOpenCheckNanoseconds}};
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, kInterruptSignal);
    NameOutcome outcome = failed(EAGAIN);
    if (::timer_settime(timer, 0, &every, nullptr) == 0 &&
        ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr) == 0) {
        do {
            outcome = open.wait_with ? open.wait_with()
                                     : reopen(*open.object, open.flags, open.processes);
            if (outcome.error == EINTR && handler_waits_for(open.process, open.thread)) {
                outcome = failed(kRestartCall);
                break;
            }
        } while (outcome.error == EINTR && still_held(open.listener, open.id));
        ::pthread_sigmask(SIG_BLOCK, &only, nullptr);
    }
    ::timer_delete(timer);
    if (open.truncate_to && outcome.fd) {
        // The change is made now, once the lease is gone: judged by the name the file has now,
        // as a truncation made at once is.
        auto copy = duplicate(outcome.fd.get());
        auto judged = copy ? judge(std::move(*copy), Use::Write, *open.rules, open.processes)
                           : Answer<JudgedObject>(std::unexpected(copy.error()));
        if (!judged) {
            return failed(judged.error());
        }
        return from_result(::ftruncate(outcome.fd.get(), *open.truncate_to));
    }
    return outcome;
}

void* finish_waiting_open(void* argument) {
    auto* open = static_cast<WaitingOpen*>(argument);
    // A filesystem context of its own, which the supervisor's changes of directory for later calls
    // leave alone: a connect through a /proc link starts from there.
    if (::unshare(CLONE_FS) != 0) {
        answer(open->listener, open->id, failed(EAGAIN));
        std::atomic<int>* waiting = open->waiting;
        delete open;
        waiting->fetch_sub(1);
        return nullptr;
    }
    std::atomic<int>* waiting = open->waiting;
    answer(open->listener, open->id, open_while_held(*open));
    delete open;
    waiting->fetch_sub(1);
    return nullptr;
}

// Made by the supervisor, so it is confined as the supervisor is; a small stack is plenty.
bool start_waiting_open(WaitingOpen* open) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return false;
    }
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread{};
    const bool started = pthread_create(&thread, &attributes, finish_waiting_open, open) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}

// The nsfs requests on a PID namespace's descriptor, newer than the system's headers: a thread's
// id in that namespace told in the caller's, the id of that thread's process told in the
// caller's, and a thread's id of the caller's told in that namespace.
constexpr unsigned long kNamespaceRequests = 0xb7;
constexpr unsigned long kThreadFromNamespace = _IOR(kNamespaceRequests, 0x6, int);
constexpr unsigned long kProcessFromNamespace = _IOR(kNamespaceRequests, 0x7, int);
constexpr unsigned long kThreadInNamespace = _IOR(kNamespaceRequests, 0x8, int);

int descriptor_argument(std::uint64_t value) {
    return static_cast<int>(static_cast<std::uint32_t>(value));
}

// The pidfd and the open status of the thread whose call came last, kept for the next: most
// calls come from the thread of the one before. They are of that very thread, whose id may have
// gone to another since: then they reach nothing (ESRCH), and are opened afresh.
struct KeptThread {
    pid_t id = 0;
    UniqueFd pidfd;
    UniqueFd status;
};

// What the supervisor reads of one held call, from the thread that made it. `own_namespace` is
// the supervisor's PID namespace, the command's too.
class CommandThread {
  public:
    CommandThread(pid_t id, int processes, int own_namespace, KeptThread& kept)
        : id_(id), processes_(processes), own_namespace_(own_namespace), kept_(kept) {
        if (kept_.id != id_) {
            kept_ = KeptThread{.id = id_, .pidfd = UniqueFd(), .status = UniqueFd()};
        }
    }

    // `size` bytes at `address` into `into`.
    Answer<void> copy(std::uint64_t address, void* into, std::size_t size) const {
        iovec local{into, size};
        iovec remote{reinterpret_cast<void*>(address), size};
        if (::process_vm_readv(id_, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(size)) {
            return std::unexpected(EFAULT);
        }
        return {};
    }

    Answer<std::string> bytes(std::uint64_t address, std::size_t size) const {
        std::string data(size, '\0');
        iovec local{data.data(), size};
        iovec remote{reinterpret_cast<void*>(address), size};
        if (size != 0 &&
            ::process_vm_readv(id_, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(size)) {
            return std::unexpected(EFAULT);
        }
        return data;
    }

    // A NUL-terminated path, read a page at most at a time so that its end may lie just before
    // unmapped memory.
    Answer<std::string> path(std::uint64_t address) const {
        constexpr std::uint64_t kPage = 4096;
        std::string text;
        while (text.size() < PATH_MAX) {
            const std::uint64_t at = address + text.size();
            const std::size_t chunk = kPage - at % kPage;
            const std::string piece = HALVERN_TRY(bytes(at, chunk));
            const std::size_t end = piece.find('\0');
            text += piece.substr(0, end);
            if (end != std::string::npos) {
                return text.size() < PATH_MAX ? Answer<std::string>(std::move(text))
                                              : std::unexpected(ENAMETOOLONG);
            }
        }
        return std::unexpected(ENAMETOOLONG);
    }

    // One of the thread's descriptors, the same open file.
    Answer<UniqueFd> descriptor(int number) {
        const bool fresh = !kept_.pidfd;
        if (fresh) {
            kept_.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, id_, PIDFD_THREAD)));
            if (!kept_.pidfd) {
                return std::unexpected(ESRCH);
            }
        }
        UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_getfd, kept_.pidfd.get(), number, 0U)));
        if (fd) {
            return fd;
        }
        if (errno == ESRCH && !fresh) {
            kept_.pidfd.reset();  // an earlier thread's of that id
            return descriptor(number);
        }
        return std::unexpected(errno == ESRCH ? ESRCH : EBADF);
    }

    // The thread's ids in the command's own /proc, which is the supervisor's: the thread's own,
    // as the notification gives it, and its process's.
    struct Ids {
        pid_t process = 0;
        pid_t thread = 0;
    };

    Answer<Ids> ids() const {
        const int process =
            ::ioctl(own_namespace_, kProcessFromNamespace, static_cast<unsigned long>(id_));
        if (process <= 0) {
            return std::unexpected(ESRCH);
        }
        return Ids{process, id_};
    }

    // One of the descriptors, or the working directory (kWorkingDirectoryNumber), of the
    // launch's process or thread `pid`, as the thread's own PID namespace names it: one outside
    // that namespace has no such id, and one that ended meanwhile lends nothing. A process's id
    // is its first thread's, whose descriptors are the process's.
    Answer<UniqueFd> lent_from(pid_t pid, int number) const {
        if (pid <= 1) {
            return std::unexpected(EACCES);  // the init's, which the kernel keeps from the command
        }
        const std::string link = std::to_string(id_) + "/ns/pid";
        const UniqueFd space(::openat(processes_, link.c_str(), O_RDONLY | O_CLOEXEC));
        if (!space) {
            return std::unexpected(ESRCH);
        }
        const auto named = static_cast<unsigned long>(pid);
        const int here = ::ioctl(space.get(), kThreadFromNamespace, named);
        if (here > 0 && ::ioctl(space.get(), kProcessFromNamespace, named) ==
                            ::ioctl(space.get(), kProcessFromNamespace, 1UL)) {
            return std::unexpected(EACCES);  // a thread of the init's
        }
        const UniqueFd task(
            here > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, here, PIDFD_THREAD)) : -1);
        // The thread opened is the one of that id still, not one that took its id since.
        if (!task ||
            ::ioctl(space.get(), kThreadInNamespace, static_cast<unsigned long>(here)) != pid) {
            return std::unexpected(ENOENT);
        }
        if (number == kWorkingDirectoryNumber) {
            return opened_while_alive(task, std::to_string(here) + "/cwd",
                                      O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        if (const auto name = namespace_name(number)) {
            return opened_while_alive(task, std::to_string(here) + "/ns/" + std::string(*name),
                                      O_RDONLY | O_CLOEXEC);
        }
        UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_getfd, task.get(), number, 0U)));
        if (!fd) {
            // The kernel keeps the descriptors of a process the command may not trace.
            return std::unexpected(errno == EBADF ? EBADF : errno == ESRCH ? ENOENT : EACCES);
        }
        return fd;
    }

    // One of the thread's own namespace files (`name`), as its /proc/thread-self/ns lists them.
    Answer<UniqueFd> namespace_file(std::string_view name) const {
        const std::string link = std::to_string(id_) + "/ns/" + std::string(name);
        UniqueFd fd(::openat(processes_, link.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            return std::unexpected(errno == ENOENT ? ESRCH : errno);
        }
        return fd;
    }

    // Where a path given with `directory` is looked up from: nothing for an absolute one,
    // unless `always`.
    Answer<UniqueFd> base(int directory, const std::string& path, bool always = false) {
        if (path.starts_with('/') && !always) {
            return UniqueFd();
        }
        if (directory != AT_FDCWD) {
            return descriptor(directory);
        }
        const std::string link = std::to_string(id_) + "/cwd";
        UniqueFd fd(::openat(processes_, link.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!fd) {
            return std::unexpected(errno == ENOENT ? ESRCH : errno);
        }
        return fd;
    }

    // The umask of the thread, as its status says (nothing else tells another process's).
    Answer<mode_t> umask() {
        const bool fresh = !kept_.status;
        if (fresh) {
            kept_.status.reset(::openat(processes_, (std::to_string(id_) + "/status").c_str(),
                                        O_RDONLY | O_CLOEXEC));
        }
        std::array<char, 4096> buffer{};
        const ssize_t length =
            kept_.status ? ::pread(kept_.status.get(), buffer.data(), buffer.size() - 1, 0) : -1;
        if (length <= 0) {
            kept_.status.reset();
            if (!fresh) {
                return umask();  // an earlier thread's of that id
            }
            return std::unexpected(ESRCH);
        }
        const std::string_view text(buffer.data(), static_cast<std::size_t>(length));
        const std::string_view key = "\nUmask:\t";
        const std::size_t at = text.find(key);
        if (at == std::string::npos) {
            return std::unexpected(ESRCH);
        }
        return static_cast<mode_t>(std::strtoul(text.data() + at + key.size(), nullptr, 8));
    }

    // The controlling terminal of the thread's process (0: none), field 7 of its stat.
    Answer<dev_t> terminal() const { return terminal_of(std::to_string(id_) + "/stat"); }
    Answer<dev_t> own_terminal() const { return terminal_of("thread-self/stat"); }

  private:
    // What `path` of this /proc opens with `flags`, while the thread `task` has not ended (its
    // id could have gone to another meanwhile).
    Answer<UniqueFd> opened_while_alive(const UniqueFd& task, const std::string& path,
                                        int flags) const {
        UniqueFd fd(::openat(processes_, path.c_str(), flags));
        pollfd ended{task.get(), POLLIN, 0};
        if (!fd || ::poll(&ended, 1, 0) != 0) {
            return std::unexpected(fd ? ENOENT : errno);
        }
        return fd;
    }

    Answer<std::string> read_small(const std::string& name) const {
        UniqueFd fd(::openat(processes_, name.c_str(), O_RDONLY | O_CLOEXEC));
        std::string text(4096, '\0');
        const ssize_t length = fd ? ::read(fd.get(), text.data(), text.size()) : -1;
        if (length <= 0) {
            return std::unexpected(ESRCH);
        }
        text.resize(static_cast<std::size_t>(length));
        return text;
    }

    Answer<dev_t> terminal_of(const std::string& name) const {
        const std::string text = HALVERN_TRY(read_small(name));
        // After the name in parentheses: state, parent, group, session, terminal.
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) {
            return std::unexpected(ESRCH);
        }
        const char* at = text.c_str() + close + 1;
        for (int field = 0; field < 4; ++field) {
            at = std::strchr(at + 1, ' ');
            if (at == nullptr) {
                return std::unexpected(ESRCH);
            }
        }
        return static_cast<dev_t>(std::strtoul(at + 1, nullptr, 10));
    }

    pid_t id_;
    int processes_;
    int own_namespace_;
    KeptThread& kept_;
};

// A path argument and where it starts from.
Answer<CommandPath> command_path(CommandThread& thread, std::uint64_t directory,
                                 std::uint64_t address, bool always_base = false) {
    std::string path = HALVERN_TRY(thread.path(address));
    UniqueFd base = HALVERN_TRY(thread.base(descriptor_argument(directory), path, always_base));
    return CommandPath{std::move(base), std::move(path)};
}

constexpr std::uint64_t kWorkingDirectory = static_cast<std::uint32_t>(AT_FDCWD);

// The two times of a utime, utimes, futimesat or utimensat call, as utimensat takes them.
Answer<std::array<timespec, 2>> read_times(const CommandThread& thread, long number,
                                           std::uint64_t address) {
    std::array<timespec, 2> times{};
    if (number == SYS_utime) {
        utimbuf given{};
        HALVERN_TRY(thread.copy(address, &given, sizeof given));
        times = {timespec{given.actime, 0}, timespec{given.modtime, 0}};
    } else if (number == SYS_utimensat) {
        HALVERN_TRY(thread.copy(address, times.data(), sizeof times));
    } else {
        std::array<timeval, 2> given{};
        HALVERN_TRY(thread.copy(address, given.data(), sizeof given));
        for (std::size_t i = 0; i < given.size(); ++i) {
            if (given[i].tv_usec < 0 || given[i].tv_usec >= 1000000) {
                return std::unexpected(EINVAL);
            }
            times[i] = timespec{given[i].tv_sec, given[i].tv_usec * 1000};
        }
    }
    return times;
}

// The call as the supervisor carries it out, with everything it needs copied.
Answer<NameCall> collect(const seccomp_notif& held, CommandThread& thread) {
    const auto& a = held.data.args;
    NameCall call;
    const auto take = [&](CommandPath& into, std::uint64_t directory, std::uint64_t address,
                          bool always_base = false) -> Answer<void> {
        into = HALVERN_TRY(command_path(thread, directory, address, always_base));
        return {};
    };
    // A call that names its object by a descriptor alone.
    const auto take_descriptor = [&](NameCall& into, std::uint64_t fd) -> Answer<void> {
        into.target.base = HALVERN_TRY(thread.descriptor(descriptor_argument(fd)));
        into.by_descriptor = true;
        return {};
    };
    // A path, or with AT_EMPTY_PATH and an empty path the descriptor it starts from.
    const auto take_path_or_descriptor = [&](NameCall& into, std::uint64_t directory,
                                             std::uint64_t address) -> Answer<void> {
        std::string path = HALVERN_TRY(thread.path(address));
        if (path.empty() && (into.flags & AT_EMPTY_PATH) != 0) {
            return take_descriptor(into, directory);
        }
        into.target.base = HALVERN_TRY(thread.base(descriptor_argument(directory), path));
        into.target.path = std::move(path);
        return {};
    };
    Answer<void> taken;
    using Kind = NameCall::Kind;
    switch (held.data.nr) {
        case SYS_open:
        case SYS_creat:
        case SYS_openat: {
            const bool at = held.data.nr == SYS_openat;
            call.kind = Kind::Open;
            taken = take(call.target, at ? a[0] : kWorkingDirectory, a[at ? 1 : 0]);
            call.flags = held.data.nr == SYS_creat ? O_CREAT | O_WRONLY | O_TRUNC
                                                   : descriptor_argument(a[at ? 2 : 1]);
            call.mode = static_cast<mode_t>(a[held.data.nr == SYS_creat ? 1 : (at ? 3 : 2)]);
            break;
        }
        case SYS_openat2: {
            call.kind = Kind::Open;
            call.openat2 = true;
            const std::uint64_t size = a[3];
            if (size < sizeof(open_how) || size > 4096) {
                return std::unexpected(size < sizeof(open_how) ? EINVAL : E2BIG);
            }
            const std::string how_bytes = HALVERN_TRY(thread.bytes(a[2], size));
            if (how_bytes.find_first_not_of('\0', sizeof(open_how)) != std::string::npos) {
                return std::unexpected(E2BIG);
            }
            open_how how{};
            std::memcpy(&how, how_bytes.data(), sizeof how);
            if ((how.flags >> 32) != 0 || how.mode > 07777) {
                return std::unexpected(EINVAL);
            }
            // The filter refuses set-id modes of every other creating call; openat2's lies in
            // memory it cannot read.
            if ((how.flags & kCreatingOpen) != 0 && (how.mode & (S_ISUID | S_ISGID)) != 0) {
                return std::unexpected(EPERM);
            }
            call.flags = static_cast<int>(how.flags);
            call.mode = static_cast<mode_t>(how.mode);
            call.resolve = how.resolve;
            taken = take(call.target, a[0], a[1],
                         (how.resolve & (RESOLVE_BENEATH | RESOLVE_IN_ROOT)) != 0);
            break;
        }
        case SYS_mkdir:
        case SYS_mkdirat: {
            const bool at = held.data.nr == SYS_mkdirat;
            call.kind = Kind::Mkdir;
            taken = take(call.target, at ? a[0] : kWorkingDirectory, a[at ? 1 : 0]);
            call.mode = static_cast<mode_t>(a[at ? 2 : 1]);
            break;
        }
        case SYS_mknod:
        case SYS_mknodat: {
            const bool at = held.data.nr == SYS_mknodat;
            call.kind = Kind::Mknod;
            taken = take(call.target, at ? a[0] : kWorkingDirectory, a[at ? 1 : 0]);
            call.mode = static_cast<mode_t>(a[at ? 2 : 1]);
            call.device = static_cast<std::uint32_t>(a[at ? 3 : 2]);
            break;
        }
        case SYS_symlink:
        case SYS_symlinkat: {
            const bool at = held.data.nr == SYS_symlinkat;
            call.kind = Kind::Symlink;
            call.text = HALVERN_TRY(thread.path(a[0]));
            taken = take(call.target, at ? a[1] : kWorkingDirectory, a[at ? 2 : 1]);
            break;
        }
        case SYS_link:
        case SYS_linkat:
        case SYS_rename:
        case SYS_renameat:
        case SYS_renameat2: {
            const auto nr = held.data.nr;
            const bool at = nr == SYS_linkat || nr == SYS_renameat || nr == SYS_renameat2;
            call.kind = nr == SYS_link || nr == SYS_linkat ? Kind::Link : Kind::Rename;
            const std::uint64_t from = at ? a[0] : kWorkingDirectory;
            const std::uint64_t to = at ? a[2] : kWorkingDirectory;
            HALVERN_TRY(take(call.source, from, a[at ? 1 : 0]));
            std::string path = HALVERN_TRY(thread.path(a[at ? 3 : 1]));
            // Two relative paths from one directory argument start from one directory, as
            // the kernel would find it for either.
            if (call.source.base && !path.starts_with('/') &&
                descriptor_argument(from) == descriptor_argument(to)) {
                call.target.base = HALVERN_TRY(duplicate(call.source.base.get()));
                call.shared_base = true;
            } else {
                call.target.base = HALVERN_TRY(thread.base(descriptor_argument(to), path));
            }
            call.target.path = std::move(path);
            call.flags = nr == SYS_linkat || nr == SYS_renameat2 ? descriptor_argument(a[4]) : 0;
            if (nr == SYS_linkat && (call.flags & AT_EMPTY_PATH) != 0 && call.source.path.empty()) {
                call.source.base = HALVERN_TRY(thread.descriptor(descriptor_argument(a[0])));
            }
            break;
        }
        case SYS_unlink:
        case SYS_rmdir:
        case SYS_unlinkat: {
            const bool at = held.data.nr == SYS_unlinkat;
            call.kind = Kind::Remove;
            taken = take(call.target, at ? a[0] : kWorkingDirectory, a[at ? 1 : 0]);
            call.flags =
                at ? descriptor_argument(a[2]) : (held.data.nr == SYS_rmdir ? AT_REMOVEDIR : 0);
            break;
        }
        case SYS_truncate:
            call.kind = Kind::Truncate;
            taken = take(call.target, kWorkingDirectory, a[0]);
            call.length = static_cast<off_t>(a[1]);
            if (call.length < 0) {
                return std::unexpected(EINVAL);
            }
            break;
        case SYS_chmod:
        case SYS_fchmodat:
        case SYS_fchmod: {
            const auto nr = held.data.nr;
            call.kind = Kind::Chmod;
            if (nr == SYS_fchmod) {
                HALVERN_TRY(take_descriptor(call, a[0]));
            } else {
                taken = take(call.target, nr == SYS_fchmodat ? a[0] : kWorkingDirectory,
                             a[nr == SYS_fchmodat ? 1 : 0]);
            }
            call.mode = static_cast<mode_t>(a[nr == SYS_fchmodat ? 2 : 1] & 07777);
            break;
        }
        case SYS_chown:
        case SYS_lchown:
        case SYS_fchown:
        case SYS_fchownat: {
            const auto nr = held.data.nr;
            call.kind = Kind::Chown;
            const int first = nr == SYS_fchownat ? 2 : 1;
            call.owner = static_cast<uid_t>(a[first]);
            call.group = static_cast<gid_t>(a[first + 1]);
            if (nr == SYS_fchown) {
                HALVERN_TRY(take_descriptor(call, a[0]));
                break;
            }
            call.flags = nr == SYS_lchown     ? AT_SYMLINK_NOFOLLOW
                         : nr == SYS_fchownat ? descriptor_argument(a[4])
                                              : 0;
            taken = take_path_or_descriptor(call, nr == SYS_fchownat ? a[0] : kWorkingDirectory,
                                            a[nr == SYS_fchownat ? 1 : 0]);
            break;
        }
        case SYS_utime:
        case SYS_utimes:
        case SYS_futimesat:
        case SYS_utimensat: {
            const auto nr = held.data.nr;
            call.kind = Kind::Times;
            const bool at = nr == SYS_futimesat || nr == SYS_utimensat;
            const std::uint64_t times = a[at ? 2 : 1];
            if (times != 0) {
                call.times = HALVERN_TRY(read_times(thread, nr, times));
            }
            if (nr == SYS_utimensat) {
                call.flags = descriptor_argument(a[3]);
            }
            if (at && a[1] == 0) {
                // No path: the descriptor's own file, as futimens and futimes call it.
                HALVERN_TRY(take_descriptor(call, a[0]));
                break;
            }
            taken = take_path_or_descriptor(call, at ? a[0] : kWorkingDirectory, a[at ? 1 : 0]);
            break;
        }
        case SYS_setxattr:
        case SYS_lsetxattr:
        case SYS_fsetxattr:
        case SYS_removexattr:
        case SYS_lremovexattr:
        case SYS_fremovexattr: {
            const auto nr = held.data.nr;
            const bool set = nr == SYS_setxattr || nr == SYS_lsetxattr || nr == SYS_fsetxattr;
            call.kind = set ? Kind::SetAttribute : Kind::RemoveAttribute;
            call.text = HALVERN_TRY(thread.path(a[1]));
            if (set) {
                constexpr std::uint64_t kLargestValue = 65536;
                if (a[3] > kLargestValue) {
                    return std::unexpected(E2BIG);
                }
                call.value = HALVERN_TRY(thread.bytes(a[2], static_cast<std::size_t>(a[3])));
                call.xattr_flags = descriptor_argument(a[4]);
            }
            if (nr == SYS_fsetxattr || nr == SYS_fremovexattr) {
                HALVERN_TRY(take_descriptor(call, a[0]));
                break;
            }
            call.flags = nr == SYS_lsetxattr || nr == SYS_lremovexattr ? AT_SYMLINK_NOFOLLOW : 0;
            taken = take(call.target, kWorkingDirectory, a[0]);
            break;
        }
        case SYS_bind: {
            call.kind = Kind::Bind;
            if (a[2] > sizeof(sockaddr_storage)) {
                return std::unexpected(EINVAL);
            }
            call.text = HALVERN_TRY(thread.bytes(a[1], static_cast<std::size_t>(a[2])));
            call.socket = HALVERN_TRY(thread.descriptor(descriptor_argument(a[0])));
            call.target.base = HALVERN_TRY(thread.base(AT_FDCWD, "", true));
            break;
        }
        case SYS_connect:
        case SYS_sendto: {
            const bool send = held.data.nr == SYS_sendto;
            call.kind = send ? Kind::Send : Kind::Connect;
            // An address's length is an int to the kernel, which refuses one past the largest.
            const auto length =
                static_cast<std::int32_t>(static_cast<std::uint32_t>(a[send ? 5 : 2]));
            if (length < 0 || static_cast<std::size_t>(length) > sizeof(sockaddr_storage)) {
                return std::unexpected(EINVAL);
            }
            call.text =
                HALVERN_TRY(thread.bytes(a[send ? 4 : 1], static_cast<std::size_t>(length)));
            if (send) {
                call.length = static_cast<off_t>(std::min<std::uint64_t>(a[2], LONG_MAX));
                call.value = HALVERN_TRY(thread.bytes(
                    a[1], static_cast<std::size_t>(std::min<std::uint64_t>(a[2], kLargestSend))));
                call.flags = descriptor_argument(a[3]);
            }
            call.socket = HALVERN_TRY(thread.descriptor(descriptor_argument(a[0])));
            // Only a relative socket path starts from the working directory.
            constexpr std::size_t kPathAt = offsetof(sockaddr_un, sun_path);
            if (call.text.size() > kPathAt && call.text[kPathAt] != '\0' &&
                call.text[kPathAt] != '/') {
                call.target.base = HALVERN_TRY(thread.base(AT_FDCWD, "", true));
            }
            break;
        }
        default:
            return std::unexpected(ENOSYS);
    }
    HALVERN_TRY(taken);
    // The thread's status is read only where the umask counts; its ids only when a lookup
    // through the command's /proc asks for them.
    const bool creates =
        call.kind == Kind::Mkdir || call.kind == Kind::Mknod || call.kind == Kind::Bind ||
        (call.kind == Kind::Open && (call.openat2 || (call.flags & kCreatingOpen) != 0));
    if (creates) {
        call.umask = HALVERN_TRY(thread.umask());
    }
    return call;
}

void answer(int listener, std::uint64_t id, int error, long value) {
    seccomp_notif_resp response{};
    response.id = id;
    response.error = -error;
    response.val = error == 0 ? value : 0;
    // A call whose thread has died or been interrupted meanwhile is gone; nothing waits.
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
}

void answer(int listener, std::uint64_t id, NameOutcome outcome) {
    if (outcome.fd) {
        // This copy of a descriptor open for writing keeps the file open for writing until it
        // is closed, and a file open for writing cannot be run (ETXTBSY): the command, which may
        // close its own and run the file at once (cp, then the copy), is answered only after.
        const int status = ::fcntl(outcome.fd.get(), F_GETFL);
        const bool writes = status >= 0 && (status & O_ACCMODE) != O_RDONLY;
        seccomp_notif_addfd install{};
        install.id = id;
        install.flags = writes ? 0 : SECCOMP_ADDFD_FLAG_SEND;
        install.srcfd = static_cast<std::uint32_t>(outcome.fd.get());
        install.newfd_flags = outcome.close_on_exec ? O_CLOEXEC : 0;
        const int installed = ::ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &install);
        if (installed >= 0 && writes) {
            outcome.fd.reset();
            answer(listener, id, 0, installed);
            return;
        }
        if (installed >= 0 || errno == ENOENT) {
            return;
        }
        outcome.error = errno;  // the command's descriptor table is full, say
    }
    answer(listener, id, outcome.error, outcome.value);
}

// Lends the call what its lookup through the command's /proc asked for: one of the descriptors
// or the working directory of the calling thread's process or of another of the launch, or the
// controlling terminal.
Answer<void> lend(CommandThread& thread, NameCall& call, Loan wanted) {
    if (wanted.number == kIdsNumber) {
        const CommandThread::Ids ids = HALVERN_TRY(thread.ids());
        call.process = ids.process;
        call.thread = ids.thread;
        return {};
    }
    if (wanted.number == kTerminalNumber) {
        call.terminal = HALVERN_TRY(thread.terminal());
        call.own_terminal = HALVERN_TRY(thread.own_terminal());
        return {};
    }
    const auto namespace_file = namespace_name(wanted.number);
    auto fd = wanted.process != 0 ? thread.lent_from(wanted.process, wanted.number)
              : wanted.number == kWorkingDirectoryNumber ? thread.base(AT_FDCWD, "", true)
              : namespace_file                           ? thread.namespace_file(*namespace_file)
                                                         : thread.descriptor(wanted.number);
    if (!fd) {
        // A closed descriptor's /proc link is missing, as the command would find it.
        return std::unexpected(fd.error() == EBADF ? ENOENT : fd.error());
    }
    call.borrowed.push_back(BorrowedDescriptor{wanted, std::move(*fd)});
    return {};
}

// How many times one call may come back for something to be lent.
constexpr int kMaximumLoans = 8;

// A call left unanswered holds its thread for good, and a supervisor that cannot take calls
// every later one: rather than that, the launch ends, and with its init every process of its
// namespace, and says why.
[[noreturn]] void end_launch(const char* what, int error) {
    PidNamespace::end_launch(os_failure(what, error));
}

// At most this many threads take held calls: the first, and helpers it wakes while another call
// waits for it, so that a command's threads and processes are answered side by side.
constexpr long kMostWorkers = 4;

// The threads that take the held calls and carry them out, confined as the command is. Calls
// that move or remove a name (a rename, a link, a removal) and binds are made one at a time and
// while no other call is judged and made, so the directories a call was judged in stay where they
// were until it is made; every other call only makes new names or changes an object judged by its
// name, which moves no directory, and runs beside the others. The thread the kernel wakes for a
// call does all of it, so a call costs two hand-overs, from the command and back. An open that
// may wait (a FIFO's, a terminal's, a file's whose lease is being broken) is judged here and
// finished by a thread of its own, so that the wait holds no other call. Raw POSIX threads: in a
// static program the C++ library's own threads and locks cannot tell that threads exist.
class Supervisor {
  public:
    Supervisor(const NameRules& rules, const SocketReach& sockets, UniqueFd processes,
               dev_t command_processes, UniqueFd own_namespace)
        : rules_(rules),
          sockets_(sockets),
          processes_(std::move(processes)),
          own_namespace_(std::move(own_namespace)),
          where_{processes_.get(), command_processes} {
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        // A move waits for the calls under way, not for every call that keeps coming.
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&names_, &attributes);
        pthread_rwlockattr_destroy(&attributes);
        sem_init(&wake_, 0, 0);
    }

    // Takes every held call, for as long as the init lives, which is as long as any process
    // under the filter.
    [[noreturn]] void serve(UniqueFd listener) {
        listener_ = listener.release();
        // The command waits for each answer, and a thread for each call. An answer with a
        // descriptor still wakes the command as any wake-up does.
        halvern_sys::hand_over_synchronously(listener_);
        // One for each processor the launch may run on.
        cpu_set_t usable;
        CPU_ZERO(&usable);
        const long processors =
            ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
        // Helpers that cannot be started leave fewer threads to take the calls, no fewer calls.
        for (long helper = 1; helper < std::clamp(processors, 1L, kMostWorkers); ++helper) {
            pthread_t thread{};
            if (pthread_create(&thread, nullptr, run_helper, this) == 0) {
                pthread_detach(thread);
            }
        }
        work(false);
    }

  private:
    static void* run_helper(void* supervisor) {
        // A working directory and umask of its own, which each call sets.
        if (::unshare(CLONE_FS) == 0) {
            static_cast<Supervisor*>(supervisor)->work(true);
        }
        return nullptr;
    }

    // The first thread waits for the next call whenever it is free; a helper only once the
    // thread before it found another call waiting, and then for as long as calls keep waiting,
    // so a command whose calls come one by one wakes one thread for each.
    [[noreturn]] void work(bool helper) {
        keep_own_descriptor_directory(processes_.get());
        KeptThread kept;
        while (true) {
            if (helper) {
                idle_.fetch_add(1);
                while (::sem_wait(&wake_) != 0) {
                }
            }
            do {
                seccomp_notif held{};
                if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &held) != 0) {
                    if (errno == ENOENT && (listener_events(listener_) & POLLHUP) != 0) {
                        // No process is left under the filter, and none can come under it
                        // again: every later receive would fail at once, so the thread ends
                        // rather than spinning until the init does.
                        ::pthread_exit(nullptr);
                    }
                    if (errno == EINTR || errno == ENOENT) {
                        continue;  // interrupted, or the caller is gone
                    }
                    end_launch("the supervisor of created names cannot take a call", errno);
                }
                if (idle_.load() > 0 && calls_waiting()) {
                    wake_a_helper();
                }
                take(held, kept);
            } while (helper && calls_waiting());
        }
    }

    bool calls_waiting() const { return (listener_events(listener_) & POLLIN) != 0; }

    void wake_a_helper() {
        int idle = idle_.load();
        while (idle > 0 && !idle_.compare_exchange_weak(idle, idle - 1)) {
        }
        if (idle > 0) {
            ::sem_post(&wake_);
        }
    }

    // Held while a call is judged and made: alone by a call that moves or removes a name, and by
    // a bind, whose socket counts as the launch's own for the calls that reach it only once the
    // bind is made.
    class NamesHeld {
      public:
        NamesHeld(pthread_rwlock_t& names, NameCall::Kind kind) : names_(names) {
            using Kind = NameCall::Kind;
            if (kind == Kind::Rename || kind == Kind::Link || kind == Kind::Remove ||
                kind == Kind::Bind) {
                pthread_rwlock_wrlock(&names_);
            } else {
                pthread_rwlock_rdlock(&names_);
            }
        }
        ~NamesHeld() { pthread_rwlock_unlock(&names_); }
        NamesHeld(const NamesHeld&) = delete;
        NamesHeld& operator=(const NamesHeld&) = delete;

      private:
        pthread_rwlock_t& names_;
    };

    void take(const seccomp_notif& held, KeptThread& kept) {
        CommandThread thread(static_cast<pid_t>(held.pid), processes_.get(), own_namespace_.get(),
                             kept);
        auto call = collect(held, thread);
        // The thread whose id was read from may have died and its id gone to another: what was
        // read counts only if the call is still the one held.
        if (!still_held(listener_, held.id)) {
            return;
        }
        if (!call) {
            answer(listener_, held.id, call.error(), 0);
            return;
        }
        std::optional<NameOutcome> outcome = run(*call, held.id);
        for (int loans = 0; outcome && outcome->wanted; ++loans) {
            auto lent = loans < kMaximumLoans ? lend(thread, *call, *outcome->wanted)
                                              : Answer<void>(std::unexpected(ELOOP));
            if (!lent) {
                outcome = failed(lent.error());
                break;
            }
            if (!still_held(listener_, held.id)) {
                return;
            }
            outcome = run(*call, held.id);
        }
        if (outcome) {
            answer(listener_, held.id, std::move(*outcome));
        }
    }

    // The outcome to answer `id` with, or nothing when another thread answers it.
    std::optional<NameOutcome> run(const NameCall& call, std::uint64_t id) {
        NameOutcome outcome = [&] {
            const NamesHeld held(names_, call.kind);
            return carry_out(call, rules_, sockets_, where_);
        }();
        return finish(std::move(outcome), call, id);
    }

    // An open that may wait is left to a thread of its own; with none to be had it fails as an
    // open that cannot be started now, since a wait here would hold every other call. The thread
    // opens only the object judged here, and makes, moves or removes no name.
    std::optional<NameOutcome> finish(NameOutcome outcome, const NameCall& call, std::uint64_t id) {
        if (!outcome.reopen && !outcome.wait_with) {
            return outcome;
        }
        if (waiting_.fetch_add(1) >= kWaitingOpens) {
            waiting_.fetch_sub(1);
            return failed(EAGAIN);
        }
        auto* open = new WaitingOpen{.listener = listener_,
                                     .id = id,
                                     .object = std::move(outcome.reopen),
                                     .wait_with = std::move(outcome.wait_with),
                                     .flags = outcome.reopen_flags,
                                     .truncate_to = outcome.truncate_to,
                                     .rules = &rules_,
                                     .processes = where_.processes,
                                     .process = call.process,
                                     .thread = call.thread,
                                     .waiting = &waiting_};
        if (start_waiting_open(open)) {
            return std::nullopt;
        }
        delete open;
        waiting_.fetch_sub(1);
        return failed(EAGAIN);
    }

    NameRules rules_;
    SocketReach sockets_;
    UniqueFd processes_;
    UniqueFd own_namespace_;
    SupervisorView where_;
    int listener_ = -1;
    std::atomic<int> waiting_ = 0;
    pthread_rwlock_t names_;
    sem_t wake_;
    std::atomic<int> idle_ = 0;  // helpers waiting to be woken
};

bool read_exactly(int fd, void* data, std::size_t size) {
    ssize_t got = 0;
    do {
        got = ::read(fd, data, size);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(size);
}

// What the thread is started with: it says on `ready` that it is set up (or why not), then waits
// for the listener's number on `go`.
struct Start {
    Supervisor* supervisor;
    int go;
    int ready;
    int error = 0;
    const char* failure = nullptr;
};

void* run_supervisor(void* argument) {
    auto* start = static_cast<Start*>(argument);
    // Its own working directory and umask, which each call sets, apart from the init's, which
    // the command starts in.
    if (::unshare(CLONE_FS) != 0) {
        start->failure = "cannot give the supervisor a filesystem context of its own";
        start->error = errno;
    }
    // The waiting opens' timers interrupt them; the signal is blocked in every other thread.
    struct sigaction interrupt {};
    interrupt.sa_handler = interrupted;
    if (start->failure == nullptr && ::sigaction(kInterruptSignal, &interrupt, nullptr) != 0) {
        start->failure = "cannot set up the supervisor's waiting opens";
        start->error = errno;
    }
    const bool ok = start->failure == nullptr;
    Supervisor* supervisor = start->supervisor;
    const int go = start->go;
    (void)::write(start->ready, ok ? "1" : "0", 1);
    int listener = -1;
    if (ok && read_exactly(go, &listener, sizeof listener)) {
        supervisor->serve(UniqueFd(listener));
    }
    return nullptr;
}

}  // namespace

struct NameSupervisor::Thread {
    Start start;
    UniqueFd go;
};

NameSupervisor::NameSupervisor(std::unique_ptr<Thread> thread) : thread_(std::move(thread)) {}
NameSupervisor::NameSupervisor(NameSupervisor&&) noexcept = default;
NameSupervisor& NameSupervisor::operator=(NameSupervisor&&) noexcept = default;
NameSupervisor::~NameSupervisor() = default;

std::expected<NameSupervisor, ExecError> NameSupervisor::start(const ConfinementPlan& plan) {
    // The namespace's own /proc, where the command's ids are those the listener gives and where
    // its paths through /proc lead.
    UniqueFd processes(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat command_processes {};
    if (!processes || ::fstat(processes.get(), &command_processes) != 0) {
        return std::unexpected(os_failure("cannot open the launch's /proc", errno));
    }
    UniqueFd own_namespace(::openat(processes.get(), "self/ns/pid", O_RDONLY | O_CLOEXEC));
    if (!own_namespace) {
        return std::unexpected(os_failure("cannot open the launch's PID namespace", errno));
    }
    int go[2];
    int ready[2];
    if (::pipe2(go, O_CLOEXEC) != 0) {
        return std::unexpected(os_failure("cannot make a pipe", errno));
    }
    UniqueFd go_write(go[1]);
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        ::close(go[0]);
        return std::unexpected(os_failure("cannot make a pipe", errno));
    }
    UniqueFd ready_read(ready[0]);
    // The thread outlives this object, as the launch goes on after starting it; what it uses
    // lives as long as the process.
    keep_rearranged(plan.supervise_connects);
    auto* supervisor = new Supervisor(plan.names, plan.sockets, std::move(processes),
                                      command_processes.st_dev, std::move(own_namespace));
    auto thread = std::make_unique<Thread>(Thread{
        Start{.supervisor = supervisor, .go = go[0], .ready = ready[1]}, std::move(go_write)});
    pthread_t id{};
    if (pthread_create(&id, nullptr, run_supervisor, &thread->start) != 0) {
        return std::unexpected(os_failure("cannot start the supervisor of created names", EAGAIN));
    }
    pthread_detach(id);
    char set_up = 0;
    if (!read_exactly(ready_read.get(), &set_up, 1)) {
        return std::unexpected(
            ExecError::confinement("the supervisor of created names did not start"));
    }
    if (set_up != '1') {
        return std::unexpected(os_failure(thread->start.failure, thread->start.error));
    }
    return NameSupervisor(std::move(thread));
}

std::expected<void, ExecError> NameSupervisor::serve(UniqueFd listener) {
    const int number = listener.get();
    if (::write(thread_->go.get(), &number, sizeof number) != sizeof number) {
        return std::unexpected(os_failure("cannot start the supervisor of created names", errno));
    }
    (void)listener.release();
    // Kept for the life of the process, as the thread reads from it.
    (void)thread_.release();
    return {};
}

}  // namespace halvern_sandbox_exec
