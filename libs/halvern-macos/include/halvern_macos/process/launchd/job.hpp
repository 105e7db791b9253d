#pragma once

// The names, limits and job file of a launch's helper job.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "halvern_macos/process/launchd/error.hpp"
#include "halvern_macos/process/launchd/storage.hpp"

namespace halvern_macos::process::launchd {

// Names and limits of a launch's job.
inline constexpr std::string_view helper_flag = "--halvern-macos-helper";
// The helper's reverse-DNS label prefix; the label is this followed by the storage directory's
// name, and names both the job and its one service.
inline constexpr std::string_view label_prefix = "org.halvern.macos-helper.";
// The launcher, in the native resource directory beside the helper.
inline constexpr std::string_view launchctl_name = "halvern-launchctl";
// The launcher's exit status for a label it knows no job of.
inline constexpr int launchctl_no_such_job = 3;
// Its exit status for a job whose cgroup stayed busy, which it could not remove.
inline constexpr int launchctl_busy = 16;
inline constexpr auto launchctl_limit = std::chrono::seconds(5);
inline constexpr auto launchctl_poll_interval = std::chrono::milliseconds(5);
// How long a teardown that removed the storage waits for the helper's watcher to end.
inline constexpr auto watcher_limit = std::chrono::milliseconds(1000);

// The text with "&" replaced first, then "<", ">", the double quote and the apostrophe.
std::string xml(std::string_view text);

// The seven program arguments of the helper's job, in order.
std::vector<std::string> helper_arguments(const std::string& helper, const std::string& label,
                                          std::int32_t application_pid,
                                          std::int64_t application_pid_version,
                                          const std::string& target, const std::string& storage);

// The whole job file: one line, the label inserted as it is (twice), the arguments and the log
// path escaped.
std::string job_file_text(const std::string& label, const std::vector<std::string>& arguments,
                          const std::string& log_path);

// The launcher beside the helper executable `helper`.
std::string launchctl_path(std::string_view helper);

// Runs the launcher `program` once with `words`: standard input and output on the null device,
// standard error the application's. Waits at most launchctl_limit, asking every
// launchctl_poll_interval; a launcher still running then is killed and reaped. `environment`
// ("NAME=VALUE" each) is the launcher's whole environment, and `input` its standard input (-1:
// the null device).
std::expected<void, LaunchError> launchctl(const std::string& program,
                                           const std::vector<std::string>& words,
                                           Operation operation,
                                           std::vector<std::string> environment = {},
                                           int input = -1);

// The variable that tells the launcher the SHA-256 (lower-case hex) of the job file the host
// wrote; the launcher runs no job file with any other content.
inline constexpr std::string_view job_digest_variable = "HALVERN_LAUNCHCTL_JOB_SHA256";

// The variable that tells the launcher that the host bound the job's service name and hands
// the listener over as standard input.
inline constexpr std::string_view reserved_service_variable = "HALVERN_LAUNCHCTL_SERVICE_ON_INPUT";

// The launcher's environment for the bootstrap of the job file with text `job_text`.
std::vector<std::string> bootstrap_environment(std::string_view job_text);

// The bootstrapped launchd job with its storage. Releasing a job that is not removed boots it
// out; its storage is cleaned up only once it is removed (errors dropped), and left in place
// when the bootout fails.
class Job {
  public:
    Job(storage::Directory storage, std::string target, std::string label, std::string launchctl);
    Job(Job&& other) noexcept;
    Job& operator=(Job&&) = delete;
    ~Job();

    // Boots the job out unless it is removed already. A job the launcher does not know and
    // whose cgroup is gone counts as removed: this job's label is its own, so nothing else can
    // have been loaded under it. A cgroup left busy (a group made inside it, or a process in it)
    // fails as Io of Bootout saying so.
    std::expected<void, LaunchError> remove();

    storage::Directory storage;
    std::string target;
    std::string label;
    bool removed = false;
    // The launcher program that bootstraps and boots out this job.
    std::string launchctl;

  private:
    bool owned_ = true;
};

}  // namespace halvern_macos::process::launchd
