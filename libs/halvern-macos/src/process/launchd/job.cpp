// The helper job: its arguments, its job file text and the launcher calls.
#include "halvern_macos/process/launchd/job.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "halvern_json/sha256.hpp"
#include "halvern_platform/cgroup.hpp"
#include "halvern_sys/spawn.hpp"
#include "halvern_text/quote.hpp"

namespace halvern_macos::process::launchd {

std::string xml(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&apos;";
                break;
            default:
                escaped.push_back(c);
        }
    }
    return escaped;
}

std::vector<std::string> helper_arguments(const std::string& helper, const std::string& label,
                                          std::int32_t application_pid,
                                          std::int64_t application_pid_version,
                                          const std::string& target, const std::string& storage) {
    return {helper,
            std::string(helper_flag),
            label,
            fmt::format("{}", application_pid),
            fmt::format("{}", application_pid_version),
            target,
            storage};
}

std::string job_file_text(const std::string& label, const std::vector<std::string>& arguments,
                          const std::string& log_path) {
    std::string elements;
    for (const auto& argument : arguments) {
        elements += "<string>";
        elements += xml(argument);
        elements += "</string>";
    }
    const std::string log = xml(log_path);
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>Label</key>"
        "<string>{}</string><key>ProgramArguments</key><array>{}</array><key>MachServices</key>"
        "<dict><key>{}</key><true/></dict><key>LimitLoadToSessionType</key><string>Background"
        "</string><key>RunAtLoad</key><true/><key>StandardOutPath</key><string>{}</string>"
        "<key>StandardErrorPath</key><string>{}</string></dict></plist>",
        label, elements, label, log, log);
}

std::string launchctl_path(std::string_view helper) {
    const auto slash = helper.rfind('/');
    const std::string_view directory =
        slash == std::string_view::npos ? std::string_view(".") : helper.substr(0, slash);
    return fmt::format("{}/{}", directory.empty() ? "" : directory, launchctl_name);
}

std::vector<std::string> bootstrap_environment(std::string_view job_text) {
    return {fmt::format("{}={}", job_digest_variable, halvern_json::sha256_hex(job_text))};
}

namespace {

// Whether a bootout's failure says only that the launcher knows no job of this label, while
// the job's cgroup is gone too: a job that vanished (a bootstrap that failed before it made the
// cgroup, a bootout cut off after it had removed the job) is as removed as it will ever be.
bool vanished(const LaunchError& error, const std::string& label) {
    if (error.kind() != LaunchError::Kind::Launchctl || !WIFEXITED(error.status()) ||
        WEXITSTATUS(error.status()) != launchctl_no_such_job) {
        return false;
    }
    const auto& mount = halvern_platform::cgroup2_mount();
    if (!mount) {
        return false;
    }
    const auto directory = halvern_platform::cgroup_directory(
        *mount, halvern_platform::job_cgroup_path(::geteuid(), label));
    struct stat status {};
    return directory && ::lstat(directory->c_str(), &status) != 0 && errno == ENOENT;
}

// Why the job's cgroup could not be removed, as the cgroup itself shows it: a group made inside
// it (by someone outside the job: the launcher makes none, and removes none) or a process still
// in it. Nothing when it shows neither, or is gone.
std::optional<std::string> busy_cgroup(const std::string& label) {
    const auto& mount = halvern_platform::cgroup2_mount();
    const auto directory = mount
                               ? halvern_platform::cgroup_directory(
                                     *mount, halvern_platform::job_cgroup_path(::geteuid(), label))
                               : std::nullopt;
    if (!directory) {
        return std::nullopt;
    }
    DIR* listing = ::opendir(directory->c_str());
    if (listing == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> cause;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        struct stat status {};
        if (name != "." && name != ".." &&
            ::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(status.st_mode)) {
            cause = fmt::format("the job's cgroup is busy: it holds the child group {}",
                                halvern_text::quote(name));
            break;
        }
    }
    if (!cause && halvern_platform::read_populated(::dirfd(listing)).value_or(false)) {
        cause = "the job's cgroup is busy: a process is still inside it";
    }
    ::closedir(listing);
    return cause;
}

}  // namespace

std::expected<void, LaunchError> launchctl(const std::string& program,
                                           const std::vector<std::string>& words,
                                           Operation operation,
                                           std::vector<std::string> environment, int input) {
    halvern_sys::SpawnRequest request;
    request.program = program;
    request.arguments.push_back(program);
    request.arguments.insert(request.arguments.end(), words.begin(), words.end());
    // The null device for output (-1), the application's standard error; nothing of the
    // application's environment.
    request.standard_streams = {input, -1, 2};
    request.environment = std::move(environment);
    const auto child = halvern_sys::spawn(request);
    if (!child) {
        return std::unexpected(LaunchError::io(operation, child.error()));
    }
    // A launcher killed here is still reaped, so that no zombie is left behind.
    const auto kill_and_reap = [&] {
        ::kill(*child, SIGKILL);
        (void)halvern_sys::wait_for_child(*child);
    };
    const auto deadline = std::chrono::steady_clock::now() + launchctl_limit;
    for (;;) {
        const auto status = halvern_sys::wait_for_child(*child, WNOHANG);
        if (!status) {
            kill_and_reap();
            return std::unexpected(LaunchError::io(operation, status.error()));
        }
        if (*status) {
            if (**status == 0) {
                return {};
            }
            return std::unexpected(LaunchError::launchctl(operation, **status));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill_and_reap();
            return std::unexpected(LaunchError::timeout(operation));
        }
        std::this_thread::sleep_for(launchctl_poll_interval);
    }
}

Job::Job(storage::Directory storage, std::string target, std::string label, std::string launchctl)
    : storage(std::move(storage)),
      target(std::move(target)),
      label(std::move(label)),
      launchctl(std::move(launchctl)) {}

Job::Job(Job&& other) noexcept
    : storage(std::move(other.storage)),
      target(std::move(other.target)),
      label(std::move(other.label)),
      removed(other.removed),
      launchctl(std::move(other.launchctl)),
      owned_(std::exchange(other.owned_, false)) {}

Job::~Job() {
    if (!owned_) {
        return;
    }
    if (!removed && !remove()) {
        // A job still loaded keeps its storage.
        return;
    }
    if (storage.cleanup()) {
        storage.wait_until_unwatched(watcher_limit);
    }
}

std::expected<void, LaunchError> Job::remove() {
    if (removed) {
        return {};
    }
    if (auto booted_out = launchd::launchctl(launchctl, {"bootout", target}, Operation::Bootout);
        !booted_out && !vanished(booted_out.error(), label)) {
        // The launcher's status says only that the cgroup stayed busy; the host's error says why.
        const auto& error = booted_out.error();
        if (error.kind() == LaunchError::Kind::Launchctl && WIFEXITED(error.status()) &&
            WEXITSTATUS(error.status()) == launchctl_busy) {
            if (auto busy = busy_cgroup(label); busy) {
                return std::unexpected(LaunchError::io(
                    Operation::Bootout,
                    halvern_sys::IoError::with_message(halvern_sys::IoErrorKind::Other, *busy)));
            }
        }
        return booted_out;
    }
    removed = true;
    return {};
}

}  // namespace halvern_macos::process::launchd
