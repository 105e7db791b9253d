#pragma once

// The launcher's commands, their failures and exit statuses.
#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

namespace halvern_launchctl {

// Why a command failed: the exit status to leave with and the text for standard error.
struct Failure {
    int exit_status;
    std::string message;
};

// Exit statuses besides 0 (success) and 1 (any other failure).
inline constexpr int exit_usage = 2;
inline constexpr int exit_no_such_job = 3;
// A job whose cgroup stays busy: a process lives on in it, or it holds a group made inside it.
inline constexpr int exit_busy = 16;
inline constexpr int exit_already_loaded = 17;

// The environment variable through which the host names the SHA-256 (lower-case hex) of the job
// file it wrote; a job file with any other content is refused.
inline constexpr const char* job_digest_variable = "HALVERN_LAUNCHCTL_JOB_SHA256";
// The environment variable through which the host says that it bound the job's service itself
// and hands the listener over as standard input: the label is on this command's line, which any
// user may read, and another user who bound the name first would refuse every launch.
inline constexpr const char* reserved_service_variable = "HALVERN_LAUNCHCTL_SERVICE_ON_INPUT";
// The one log a job may have: this name in the job file's own directory.
inline constexpr std::string_view log_file_name = "helper.log";

// Loads the job that `job_file` describes into the domain of `uid`: its cgroup, its listening
// service socket, and its program started inside that cgroup, outside the caller's process
// tree and session.
std::expected<void, Failure> bootstrap(uid_t uid, const std::string& job_file);

// Stops every process of job `label` of `uid` and removes the job.
std::expected<void, Failure> bootout(uid_t uid, const std::string& label);

}  // namespace halvern_launchctl
