#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvern_command/request.hpp"
#include "halvern_macos/gateway_runtime.hpp"
#include "halvern_macos/process/coalition.hpp"
#include "halvern_macos/process/launchd/launch_error.hpp"
#include "halvern_macos/process/launchd/storage.hpp"
#include "halvern_macos/process/launchd/teardown.hpp"
#include "halvern_macos/process/process_command.hpp"
#include "halvern_macos/process/transport/connection.hpp"
#include "halvern_sys/io_error.hpp"
#include "halvern_sys/unique_fd.hpp"
#include "halvern_text/duration.hpp"

namespace halvern_macos::process::launchd {

using halvern_command::request::StdioMode;

// Names and limits of a launch.
inline constexpr std::string_view storage_prefix = "halvern-macos-launch-";
inline constexpr std::string_view helper_flag = "--halvern-macos-helper";
// The helper's reverse-DNS label prefix; the label is this followed by the storage directory's
// name, and names both the job and its one service.
inline constexpr std::string_view label_prefix = "org.halvern.macos-helper.";
// The launcher, in the native resource directory beside the helper.
inline constexpr std::string_view launchctl_name = "halvern-launchctl";
// The launcher's exit status for a label it knows no job of.
inline constexpr int launchctl_no_such_job = 3;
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
// ("NAME=VALUE" each) is the launcher's whole environment.
std::expected<void, LaunchError> launchctl(const std::string& program,
                                           const std::vector<std::string>& words,
                                           Operation operation,
                                           std::vector<std::string> environment = {});

// The variable that tells the launcher the SHA-256 (lower-case hex) of the job file the host
// wrote; the launcher runs no job file with any other content.
inline constexpr std::string_view job_digest_variable = "HALVERN_LAUNCHCTL_JOB_SHA256";

// The launcher's environment for the bootstrap of the job file with text `job_text`.
std::vector<std::string> bootstrap_environment(std::string_view job_text);

// The application's end (only in pipe mode) and the helper's end of output stream `descriptor`
// (1 or 2); every descriptor close-on-exec.
struct OutputEnds {
    halvern_sys::UniqueFd application;
    halvern_sys::UniqueFd helper;
};
std::expected<OutputEnds, halvern_sys::IoError> output(StdioMode mode, int descriptor);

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
    // have been loaded under it.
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

// What the teardown of a launch must release. `finish` (from LaunchTeardown) is the teardown:
// cancel the connection, boot the job out, kill the coalition until it is empty, shut the
// gateway down, clean the storage up; idempotent once it has succeeded, and a failure leaves it
// unfinished so that a later call starts again.
struct Resources final : LaunchTeardown {
    Resources(std::optional<transport::Connection> connection,
              std::optional<network::GatewayRuntime> gateway, std::optional<Job> job,
              coalition::Coalition coalition)
        : connection(std::move(connection)),
          gateway(std::move(gateway)),
          job(std::move(job)),
          coalition(std::move(coalition)) {}
    // A moved-from value counts as finished and holds nothing, so nothing can ever tear down
    // through it.
    Resources(Resources&& other) noexcept;
    Resources& operator=(Resources&&) = delete;
    ~Resources() = default;

    std::optional<transport::Connection> connection;
    std::optional<network::GatewayRuntime> gateway;
    std::optional<Job> job;
    coalition::Coalition coalition;

  private:
    void cancel_connection() override;
    std::expected<void, LaunchError> bootout_job() override;
    std::expected<bool, coalition::CoalitionError> coalition_round() override;
    std::expected<void, error::MacosNetworkError> shutdown_gateway() override;
    std::expected<void, storage::StorageError> cleanup_storage() override;
};

// How the command ended, as the helper reported it.
struct Status {
    std::int32_t raw_status = 0;
    bool timed_out = false;
};

// The application's ends of the command's piped standard streams; empty for other modes.
struct Streams {
    halvern_sys::UniqueFd stdin;   // write end of the command's input
    halvern_sys::UniqueFd stdout;  // read end of its output
    halvern_sys::UniqueFd stderr;  // read end of its error output
};

// A launched command: the launch's resources, the application's stream ends and the command's
// process id. Releasing a session whose resources are not finished hands them to the recovery
// thread, which tears them down; the release itself never waits.
class Session {
  public:
    // Creates the storage, writes and bootstraps the helper's job, authenticates the helper that
    // answers, adopts its coalition and hands it the command with its streams. The launcher is
    // the program beside `helper`. The launch's storage directory is made in `storage_root`
    // (storage::prepare_root). On failure the gateway runtime is released.
    static std::expected<Session, LaunchError> launch(
        const std::string& helper, const ProcessCommand& command,
        std::optional<halvern_text::Duration> timeout, StdioMode stdin_mode, StdioMode stdout_mode,
        StdioMode stderr_mode, std::optional<network::GatewayRuntime> gateway,
        const std::string& storage_root);

    Session(Session&& other) noexcept;
    Session& operator=(Session&&) = delete;
    ~Session();

    std::optional<Resources> resources;
    std::optional<Status> status;
    Streams streams;
    std::uint32_t pid = 0;

  private:
    // Supervision's tests build sessions around a scripted helper of their own.
    friend struct SessionForTests;

    Session(Resources resources, Streams streams)
        : resources(std::move(resources)), streams(std::move(streams)) {}
};

}  // namespace halvern_macos::process::launchd
