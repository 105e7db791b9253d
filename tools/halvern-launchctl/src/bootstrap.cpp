// The bootstrap command: reading a job file and starting its job.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>

#include "halvern_json/sha256.hpp"
#include "halvern_macos/process/launchd/storage.hpp"
#include "halvern_platform/cgroup.hpp"
#include "halvern_platform/signals.hpp"
#include "halvern_platform/xpc_service.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys/spawn.hpp"
#include "halvern_sys/try.hpp"
#include "halvern_sys/vfork_child.hpp"
#include "halvern_text/os_error.hpp"
#include "job_file.hpp"
#include "launchctl.hpp"

namespace halvern_launchctl {

using halvern_sys::UniqueFd;

namespace {

constexpr std::size_t maximum_job_file_bytes = 1 << 20;
constexpr unsigned int close_range_cloexec = 1U << 2;  // CLOSE_RANGE_CLOEXEC
// Descriptors handed to the job are first moved above the numbers they are given as, so that
// placing one never overwrites another.
constexpr int first_private_fd = 10;

// The whole environment of a job: nothing of the caller's.
constexpr const char* job_environment[] = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", nullptr};

// The step before exec that failed, as the job's process reports it (the cgroup is joined by
// the start itself).
enum class Step : int { Session = 1, Cgroup, Descriptors, Signals, Exec };

struct Report {
    int step;
    int error;
};

std::string_view step_name(int step) {
    switch (static_cast<Step>(step)) {
        case Step::Session:
            return "new session";
        case Step::Cgroup:
            return "joining the job cgroup";
        case Step::Descriptors:
            return "standard descriptors";
        case Step::Signals:
            return "signal reset";
        case Step::Exec:
            return "exec";
    }
    return "start";
}

std::unexpected<Failure> fail(std::string message) {
    return std::unexpected(Failure{1, std::move(message)});
}

std::unexpected<Failure> fail_os(std::string_view what, int error) {
    return fail(fmt::format("{}: {}", what, halvern_text::os_error_text(error)));
}

std::unexpected<Failure> fail_os(std::string_view what, const halvern_sys::IoError& error) {
    return fail(fmt::format("{}: {}", what, error.message()));
}

// The job file's directory and name, both opened without following a last link: the log is
// looked for through the same directory descriptor, so the two are always neighbours.
struct JobFile {
    UniqueFd directory;
    std::string directory_path;
    std::string text;
};

std::expected<JobFile, Failure> read_job_file(const std::string& path) {
    // The host that wrote the job file names its digest: the file lies in a directory that a
    // command of the same user might reach, and ownership proves nothing when both are root.
    const char* expected_digest = std::getenv(job_digest_variable);
    if (expected_digest == nullptr) {
        return fail(fmt::format("{} is not set", job_digest_variable));
    }
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) {
        return fail(fmt::format("the job file {} must be an absolute path to a file", path));
    }
    JobFile job;
    job.directory_path = slash == 0 ? "/" : path.substr(0, slash);
    auto directory = halvern_sys::open_path(job.directory_path, O_RDONLY | O_DIRECTORY | O_NOCTTY);
    if (!directory) {
        return fail_os(fmt::format("cannot open the job file's directory {}", job.directory_path),
                       directory.error());
    }
    job.directory = std::move(*directory);
    const std::string name = path.substr(slash + 1);
    UniqueFd file(::openat(job.directory.get(), name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        return fail_os(fmt::format("cannot open the job file {}", path), errno);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return fail_os("cannot inspect the job file", errno);
    }
    // Whoever can change the job file chooses what runs in the caller's name.
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return fail("the job file must be a regular file of the caller, writable by no one else");
    }
    // A second name would let the file be changed from somewhere the host never looks.
    if (status.st_nlink != 1) {
        return fail("the job file must have a single link");
    }
    if (status.st_size < 0 || static_cast<std::size_t>(status.st_size) > maximum_job_file_bytes) {
        return fail("the job file is too large");
    }
    job.text.assign(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t filled = 0;
    while (filled < job.text.size()) {
        const auto count = halvern_sys::read_some(file.get(), std::span(job.text).subspan(filled));
        if (!count || *count == 0) {
            return fail("cannot read the job file");
        }
        filled += *count;
    }
    // What is parsed is exactly what was hashed: the text is never read again.
    if (halvern_json::sha256_hex(job.text) != expected_digest) {
        return fail("the job file is not the one its host wrote");
    }
    return job;
}

// The log the job writes to: "helper.log" beside the job file, which must already exist and
// stay the one file it is.
std::expected<UniqueFd, Failure> open_log(const JobFile& file, const std::string& log_path) {
    const std::string expected = file.directory_path == "/"
                                     ? fmt::format("/{}", log_file_name)
                                     : fmt::format("{}/{}", file.directory_path, log_file_name);
    if (log_path != expected) {
        return fail(fmt::format("the job log must be {} beside the job file", log_file_name));
    }
    UniqueFd log(::openat(file.directory.get(), log_file_name.data(),
                          O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!log) {
        return fail_os(fmt::format("cannot open the job log {}", log_path), errno);
    }
    struct stat status {};
    if (::fstat(log.get(), &status) != 0) {
        return fail_os("cannot inspect the job log", errno);
    }
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1) {
        return fail("the job log must be a regular file with a single link");
    }
    return log;
}

std::expected<UniqueFd, Failure> move_up(UniqueFd fd) {
    UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, first_private_fd));
    if (!moved) {
        return fail_os("cannot arrange descriptors", errno);
    }
    return moved;
}

std::expected<void, Failure> make_directory(const std::string& path) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        return fail_os(fmt::format("cannot create {}", path), errno);
    }
    return {};
}

struct JobDescriptors {
    UniqueFd null_input;
    UniqueFd log;
    UniqueFd listener;
    UniqueFd cgroup;
};

// Everything the job's process needs, made before it starts: it runs in the launcher's memory
// until it executes the program, and writes nothing of the launcher's but the last two fields.
struct JobStart {
    const JobDescriptors* fds;
    char* const* argv;
    Report report;
    bool reached_exec;
};

[[noreturn]] void fail_step(JobStart& start, Step step) {
    start.report = Report{static_cast<int>(step), errno};
    ::_exit(127);
}

// The job's process, started in the job's cgroup: a session of its own, then the descriptors,
// signals and environment it starts with, then the program. A system call that is interrupted
// is reported like any other failure.
[[noreturn]] void exec_job(void* context) {
    auto& start = *static_cast<JobStart*>(context);
    const JobDescriptors& fds = *start.fds;
    if (::setsid() < 0) {
        fail_step(start, Step::Session);
    }
    if (::dup2(fds.null_input.get(), 0) < 0 || ::dup2(fds.log.get(), 1) < 0 ||
        ::dup2(fds.log.get(), 2) < 0 || ::dup2(fds.listener.get(), 3) < 0 ||
        ::close_range(4, ~0U, close_range_cloexec) != 0) {
        fail_step(start, Step::Descriptors);
    }
    if (halvern_platform::reset_signals_for_exec() != 0) {
        fail_step(start, Step::Signals);
    }
    // umask cannot fail: it only hands back the mask it replaces, which the job does not need.
    ::umask(022);
    start.reached_exec = true;
    ::execve(start.argv[0], start.argv, const_cast<char* const*>(job_environment));
    fail_step(start, Step::Exec);
}

// Starts the job as the launcher's one child: made inside the job's cgroup, in a new session,
// so that it is no part of the caller's session and, once the launcher has exited, of its tree.
std::expected<void, Failure> start_job(const JobDescriptors& fds, const JobDefinition& job) {
    std::vector<std::string> words = job.program_arguments;
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    JobStart start{&fds, argv.data(), {}, false};
    const auto started = halvern_sys::start_vfork_child(exec_job, &start, fds.cgroup.get());
    if (!started) {
        const int error = started.error().os_code().value_or(EIO);
        // What any start can run out of; every other refusal is the cgroup's.
        if (error == EAGAIN || error == ENOMEM || error == ENOSPC) {
            return fail_os("cannot fork", error);
        }
        return fail(fmt::format("cannot start the job ({}): {}",
                                step_name(static_cast<int>(Step::Cgroup)),
                                halvern_text::os_error_text(error)));
    }
    // The start returns once the job has executed its program or ended.
    if (start.report.step != 0 || !start.reached_exec) {
        // Reaped so that no failed job lingers; a caller that ignores SIGCHLD has it reaped
        // already.
        (void)halvern_sys::wait_for_child(*started);
    }
    if (start.report.step != 0) {
        return fail(fmt::format("cannot start the job ({}): {}", step_name(start.report.step),
                                halvern_text::os_error_text(start.report.error)));
    }
    // Killed before it could execute anything: nothing was started.
    if (!start.reached_exec) {
        return fail("the job's starter failed");
    }
    return {};
}

// The job's service listener: the one its host bound and handed over as standard input, where
// the host says so, else one bound here. A listener handed over must be bound to the job's name.
std::expected<UniqueFd, Failure> job_service(uid_t uid, const std::string& label) {
    const std::string name = halvern_platform::xpc::service_socket_name(uid, label);
    if (std::getenv(reserved_service_variable) == nullptr) {
        auto listener = halvern_platform::xpc::listen_on_service(name);
        if (!listener) {
            return fail(
                fmt::format("cannot listen on the job's service: {}", listener.error().message()));
        }
        return std::move(*listener);
    }
    UniqueFd listener(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!listener) {
        return fail_os("cannot take the job's service from standard input", errno);
    }
    if (!halvern_platform::xpc::ServiceConnection::check_listener(listener.get(), name)) {
        return fail("standard input is not a listener on the job's service");
    }
    return listener;
}

// The job's cgroup `directory` was just made: the job's service socket is bound and its process
// started in it.
std::expected<void, Failure> start_registered_job(const std::string& directory, uid_t uid,
                                                  const JobDefinition& job, UniqueFd log,
                                                  UniqueFd null_input) {
    JobDescriptors fds;
    auto cgroup = halvern_sys::open_path(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!cgroup) {
        return fail_os("cannot open the job cgroup", cgroup.error());
    }
    // Listening before the job starts: a client that connects as soon as this command has
    // exited never races the job's start.
    auto listener = HALVERN_TRY(job_service(uid, job.label));
    for (auto [source, target] :
         {std::pair{&null_input, &fds.null_input}, std::pair{&log, &fds.log},
          std::pair{&listener, &fds.listener}, std::pair{&*cgroup, &fds.cgroup}}) {
        *target = HALVERN_TRY(move_up(std::move(*source)));
    }
    return start_job(fds, job);
}

// After a failed start: the job's process, if one was started, has been reaped, so the cgroup is
// empty and is removed; so is the job's storage (the job file's directory), where it is still
// the private directory with the two entries its host made.
void remove_unstarted_job(const std::string& cgroup_directory, const std::string& storage) {
    (void)::rmdir(cgroup_directory.c_str());
    namespace launch_storage = halvern_macos::process::launchd::storage;
    if (const auto captured = launch_storage::Directory::capture(storage)) {
        (void)captured->cleanup();
    }
}

}  // namespace

std::expected<void, Failure> bootstrap(uid_t uid, const std::string& job_file) {
    if (uid != ::geteuid()) {
        return fail(fmt::format("domain user/{} is not the caller's", uid));
    }
    auto file = HALVERN_TRY(read_job_file(job_file));
    auto job = parse_job_file(file.text);
    if (!job) {
        return fail(job.error());
    }
    struct stat program {};
    if (::stat(job->program_arguments.front().c_str(), &program) != 0 ||
        !S_ISREG(program.st_mode)) {
        return fail("the job's program must be an absolute path to a regular file");
    }
    auto log = HALVERN_TRY(open_log(file, job->log_path));
    auto null_input = halvern_sys::open_path("/dev/null", O_RDONLY);
    if (!null_input) {
        return fail_os("cannot open /dev/null", null_input.error());
    }

    const auto& mount = halvern_platform::cgroup2_mount();
    if (!mount) {
        return fail("no cgroup v2 hierarchy is mounted");
    }
    const auto parent =
        halvern_platform::cgroup_directory(*mount, halvern_platform::job_cgroup_parent(uid));
    const auto directory = halvern_platform::cgroup_directory(
        *mount, halvern_platform::job_cgroup_path(uid, job->label));
    if (!parent || !directory) {
        return fail("the job cgroup lies outside the cgroup v2 mount");
    }
    const auto root = parent->substr(0, parent->rfind('/'));
    if (auto made = make_directory(root); !made) {
        return made;
    }
    if (auto made = make_directory(*parent); !made) {
        return made;
    }
    if (::mkdir(directory->c_str(), 0755) != 0) {
        if (errno == EEXIST) {
            return std::unexpected(
                Failure{exit_already_loaded, fmt::format("job {} is already loaded", job->label)});
        }
        return fail_os(fmt::format("cannot create the job cgroup {}", *directory), errno);
    }
    auto started =
        start_registered_job(*directory, uid, *job, std::move(log), std::move(*null_input));
    if (!started) {
        // Nothing may be left of a job that never started: its host may be gone already.
        remove_unstarted_job(*directory, file.directory_path);
    }
    return started;
}

}  // namespace halvern_launchctl
