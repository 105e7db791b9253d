// Launching the helper job and starting the command under it.
#include "halvern_macos/process/launchd/session.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include "halvern_macos/process/identity.hpp"
#include "halvern_macos/process/launchd/exchange.hpp"
#include "halvern_macos/process/launchd/sweep.hpp"
#include "halvern_macos/process/protocol/encoder.hpp"
#include "halvern_platform/process_information.hpp"
#include "halvern_platform/xpc_service.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys/try.hpp"
#include "halvern_text/utf8.hpp"
#include "process/launchd/recovery.hpp"

namespace halvern_macos::process::launchd {

namespace {

using halvern_sys::IoError;
using halvern_sys::IoErrorKind;
using halvern_sys::UniqueFd;

constexpr int name_attempts = 64;
constexpr std::string_view name_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The application's end (pipe mode only) and the helper's end of standard stream
// `descriptor`: for input (0) the application writes, for output it reads.
std::expected<OutputEnds, IoError> stream_ends(StdioMode mode, int descriptor) {
    const bool input = descriptor == 0;
    switch (mode) {
        case StdioMode::Inherit: {
            UniqueFd duplicate(::fcntl(descriptor, F_DUPFD_CLOEXEC, 3));
            if (!duplicate) {
                return std::unexpected(IoError::last_os_error());
            }
            return OutputEnds{UniqueFd(), std::move(duplicate)};
        }
        case StdioMode::Null: {
            auto null =
                HALVERN_TRY(halvern_sys::open_path("/dev/null", input ? O_RDONLY : O_WRONLY));
            return OutputEnds{UniqueFd(), std::move(null)};
        }
        case StdioMode::Pipe: {
            auto pipe = HALVERN_TRY(halvern_sys::make_pipe());
            if (input) {
                return OutputEnds{std::move(pipe.write), std::move(pipe.read)};
            }
            return OutputEnds{std::move(pipe.read), std::move(pipe.write)};
        }
    }
    return std::unexpected(IoError::from_kind(IoErrorKind::InvalidInput));
}

// The storage directory's own guard until the job owns it: removed with its contents. It holds
// the directory's first claim, so that no sweep takes it for a dead launch's.
class TemporaryStorage {
  public:
    TemporaryStorage(std::string path, UniqueFd claim)
        : path_(std::move(path)), claim_(std::move(claim)) {}
    TemporaryStorage(const TemporaryStorage&) = delete;
    TemporaryStorage& operator=(const TemporaryStorage&) = delete;
    ~TemporaryStorage() {
        if (path_.empty()) {
            return;
        }
        // Through the claim, which takes no descriptor more: a launch that failed for want of
        // descriptors must leave nothing behind either. Only the launch's own entries can be
        // there yet; anything else is left to the general removal.
        for (const char* entry : {storage::log_file_name, storage::job_file_name}) {
            (void)::unlinkat(claim_.get(), entry, 0);
        }
        if (::rmdir(path_.c_str()) != 0) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    const std::string& path() const { return path_; }
    // The job's own capture claims the directory from now on.
    void dismiss() {
        path_.clear();
        claim_.reset();
    }

  private:
    std::string path_;
    UniqueFd claim_;
};

struct CreatedStorage {
    std::string path;
    UniqueFd claim;
};

// The storage root was checked for room for the longest of these paths.
static_assert(storage::longest_launch_path_below_root ==
              1 + storage_prefix.size() + storage_suffix_length + 1 +
                  std::max(std::char_traits<char>::length(storage::job_file_name),
                           std::char_traits<char>::length(storage::log_file_name)));

// Creates "halvern-macos-launch-" followed by 6 random characters, mode 0o700, in the storage
// root, claimed; another name is drawn when one exists already.
std::expected<CreatedStorage, IoError> create_storage_directory(const std::string& parent) {
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        unsigned char random[storage_suffix_length];
        if (::getentropy(random, sizeof random) != 0) {
            return std::unexpected(IoError::last_os_error());
        }
        std::string name(storage_prefix);
        for (const unsigned char byte : random) {
            name.push_back(name_alphabet[byte % name_alphabet.size()]);
        }
        auto claim = storage::create_claimed_directory(parent, name);
        if (claim) {
            std::string path = parent;
            if (!path.ends_with('/')) {
                path.push_back('/');
            }
            return CreatedStorage{path + name, std::move(*claim)};
        }
        if (claim.error().os_code() != EEXIST) {
            return std::unexpected(std::move(claim.error()));
        }
    }
    return std::unexpected(IoError::from_os(EEXIST));
}

// A new file in the directory, write-only, mode 0o600.
std::expected<UniqueFd, IoError> create_entry(const std::string& path) {
    return halvern_sys::open_path(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

// The application's pid version, as its unique-identifier record gives it.
std::expected<std::int64_t, IoError> application_pid_version(std::int32_t pid) {
    if (pid <= 0) {
        return std::unexpected(IoError::from_kind(IoErrorKind::InvalidInput));
    }
    const auto record = halvern_platform::system_process_information().generation_record(pid);
    if (!record) {
        const auto& failure = record.error();
        if (failure.size_mismatch) {
            return std::unexpected(IoError::from_kind(IoErrorKind::InvalidData));
        }
        if (failure.error == halvern_platform::no_such_process) {
            return std::unexpected(IoError::from_kind(IoErrorKind::NotFound));
        }
        return std::unexpected(IoError::from_os(failure.error));
    }
    return record->pid_version;
}

std::unexpected<LaunchError> io(Operation operation, IoError error) {
    return std::unexpected(LaunchError::io(operation, std::move(error)));
}

}  // namespace

std::expected<OutputEnds, IoError> output(StdioMode mode, int descriptor) {
    return stream_ends(mode, descriptor);
}

Session::Session(Session&& other) noexcept
    : resources(std::move(other.resources)),
      status(other.status),
      streams(std::move(other.streams)),
      pid(other.pid),
      report_deadline(other.report_deadline) {
    other.resources.reset();
}

Session::~Session() {
    // Finished resources are released here; unfinished ones (a command still running, a
    // teardown that failed, a launch that failed after the session existed) go to the recovery
    // thread, so the caller never waits for a teardown. The stream ends close after this.
    release_resources(resources);
}

std::expected<Session, LaunchError> Session::launch(const std::string& helper,
                                                    const ProcessCommand& command,
                                                    std::optional<halvern_text::Duration> timeout,
                                                    StdioMode stdin_mode, StdioMode stdout_mode,
                                                    StdioMode stderr_mode,
                                                    std::optional<network::GatewayRuntime> gateway,
                                                    const std::string& storage_root) {
    // 1. The frame of the command.
    auto record = HALVERN_TRY(protocol::Launch::capture(command, timeout), LaunchError::protocol);
    auto frame = HALVERN_TRY(protocol::encode(std::move(record)), LaunchError::protocol);

    // 2. The standard streams: the helper's three ends and the application's piped ones.
    auto standard_input = stream_ends(stdin_mode, 0);
    if (!standard_input) {
        return io(Operation::StandardStreams, std::move(standard_input.error()));
    }
    auto standard_output = output(stdout_mode, 1);
    if (!standard_output) {
        return io(Operation::StandardStreams, std::move(standard_output.error()));
    }
    auto standard_error = output(stderr_mode, 2);
    if (!standard_error) {
        return io(Operation::StandardStreams, std::move(standard_error.error()));
    }

    // 3. The application's own identity.
    const std::int32_t application_pid = ::getpid();
    const auto pid_version = application_pid_version(application_pid);
    if (!pid_version) {
        return io(Operation::Identity, pid_version.error());
    }

    // 4. The helper executable: a regular file at an absolute UTF-8 path, never a link.
    struct stat helper_status {};
    if (::lstat(helper.c_str(), &helper_status) != 0) {
        return io(Operation::Configuration, IoError::last_os_error());
    }
    if (!halvern_text::is_valid_utf8(helper) || !helper.starts_with('/') ||
        !S_ISREG(helper_status.st_mode)) {
        return std::unexpected(LaunchError::helper_path(helper));
    }

    // 5. The storage directory, removed with its contents until the job owns it. First what dead
    // launches left in the same root.
    sweep_storage_root(storage_root);
    auto directory = create_storage_directory(storage_root);
    if (!directory) {
        // A lock another process holds on the root: the storage root is what the host can name.
        if (directory.error().os_code() == EWOULDBLOCK) {
            return std::unexpected(
                LaunchError::storage(storage::StorageError::io(storage_root, directory.error())));
        }
        return io(Operation::Bootstrap, directory.error());
    }
    TemporaryStorage temporary(std::move(directory->path), std::move(directory->claim));
    const std::string& storage_path = temporary.path();

    // 6. The label and the target.
    const std::string name = storage_path.substr(storage_path.rfind('/') + 1);
    if (!halvern_text::is_valid_utf8(name)) {
        return std::unexpected(LaunchError::unexpected_response());
    }
    const std::string label = std::string(label_prefix) + name;
    if (label.find('\0') != std::string::npos) {
        return std::unexpected(LaunchError::unexpected_response());
    }
    const std::string domain = fmt::format("user/{}", ::geteuid());
    const std::string target = fmt::format("{}/{}", domain, label);
    // The job's service name is bound now, before any command line names the label, and the
    // listener is handed to the launcher at the bootstrap: the launcher's command line, which
    // every user may read, names the storage and so the label, and another user who bound the
    // name first would refuse every launch. Bound before the job owns the storage, so that a
    // failure here leaves nothing for the recovery thread.
    auto service = halvern_platform::xpc::listen_on_service(
        halvern_platform::xpc::service_socket_name(::geteuid(), label));
    if (!service) {
        return io(Operation::Bootstrap, service.error());
    }
    // The host's connection is queued on the listener at once, while no command line names the
    // label yet: the helper accepts in order, so it takes this connection first. Connected only
    // after the bootstrap, it would meet a backlog that another user who read the label had
    // filled with connections of their own, and the launch would fail.
    auto connection = transport::Connection::client(label);
    if (!connection) {
        return io(Operation::Transport, connection.error());
    }

    // 7. The helper's program arguments.
    if (!halvern_text::is_valid_utf8(storage_path)) {
        return std::unexpected(LaunchError::unexpected_response());
    }
    const auto arguments =
        helper_arguments(helper, label, application_pid, *pid_version, target, storage_path);

    // 8. The log, created empty.
    const std::string log_path = fmt::format("{}/{}", storage_path, storage::log_file_name);
    if (auto log = create_entry(log_path); !log) {
        return io(Operation::Bootstrap, log.error());
    }
    if (!halvern_text::is_valid_utf8(log_path)) {
        return std::unexpected(LaunchError::unexpected_response());
    }

    // 9. The job file, open until the bootstrap has ended.
    const std::string job_path = fmt::format("{}/{}", storage_path, storage::job_file_name);
    auto job_file = create_entry(job_path);
    if (!job_file) {
        return io(Operation::Bootstrap, job_file.error());
    }
    const std::string job_text = job_file_text(label, arguments, log_path);
    if (auto written = halvern_sys::write_all(job_file->get(), job_text); !written) {
        return io(Operation::Bootstrap, written.error());
    }

    // 10. From here the job owns the directory.
    auto captured = HALVERN_TRY(storage::Directory::capture(storage_path), LaunchError::storage);
    // Cannot fail while the first claim holds off every sweep.
    if (!captured.hold_claim()) {
        return io(Operation::Bootstrap, IoError::last_os_error());
    }
    temporary.dismiss();
    std::optional<Job> job(std::in_place, std::move(captured), target, label,
                           launchctl_path(helper));
    // Until the session holds the job, a failed launch releases it: booted out with its storage,
    // or by the recovery thread where the bootout fails now.
    struct UnsessionedJob {
        std::optional<Job>& job;
        ~UnsessionedJob() { release_job(job); }
    } unsessioned{job};

    // 11. Bootstrap.
    // The launcher runs only the job file with the digest of the text written here.
    std::vector<std::string> environment = bootstrap_environment(job_text);
    environment.push_back(fmt::format("{}=1", reserved_service_variable));
    if (auto booted =
            launchd::launchctl(job->launchctl, {"bootstrap", domain, job_path},
                               Operation::Bootstrap, std::move(environment), service->get());
        !booted) {
        return std::unexpected(std::move(booted.error()));
    }
    // The job holds the listener now; a copy kept here would keep the name bound after it.
    service->reset();
    job_file->reset();

    // 12. Hello: the helper that answers must be the one the launcher started, in a coalition
    // of its own.
    auto hello = HALVERN_TRY(exchange(*connection, protocol::Hello{}));
    const auto token = transport::audit_token(hello);
    const auto helper_identity =
        identity::ProcessIdentity::authenticated(token.pid, token.pid_version);
    if (!helper_identity) {
        return io(Operation::Identity, helper_identity.error());
    }
    auto helper_coalition =
        HALVERN_TRY(coalition::Coalition::from_authenticated_helper(*helper_identity, label),
                    LaunchError::coalition);
    const auto ready = HALVERN_TRY(decode_response(hello));
    if (!std::holds_alternative<protocol::Ready>(ready)) {
        return std::unexpected(LaunchError::unexpected_response());
    }

    // 13. The session; from here its release tears the launch down.
    Session session(
        Resources(std::move(*connection), std::move(gateway), std::move(job),
                  std::move(helper_coalition)),
        Streams{std::move(standard_input->application), std::move(standard_output->application),
                std::move(standard_error->application)});
    job.reset();  // moved into the session, which releases it from here

    // 14. Launch, with the helper's ends of the streams and the reservation.
    auto request = transport::Request::create();
    if (!request) {
        return io(Operation::Transport, request.error());
    }
    if (frame.size() > transport::maximum_payload_bytes) {
        return std::unexpected(LaunchError::field(transport::FieldError::too_large(
            "payload", frame.size(), transport::maximum_payload_bytes)));
    }
    auto& dictionary = request->dictionary();
    dictionary.set_data("payload", std::move(frame));
    const std::pair<const char*, int> helper_ends[] = {
        {"stdin", standard_input->helper.get()},
        {"stdout", standard_output->helper.get()},
        {"stderr", standard_error->helper.get()},
    };
    for (const auto& [key, descriptor] : helper_ends) {
        if (auto set = dictionary.set_fd(key, descriptor); !set) {
            return io(Operation::Transport, set.error());
        }
    }
    auto& resources = *session.resources;
    dictionary.set_u64("has-reservation", resources.gateway ? 1 : 0);
    if (resources.gateway) {
        if (auto set = dictionary.set_fd("reservation", resources.gateway->reservation()); !set) {
            return io(Operation::Transport, set.error());
        }
    }
    auto reply = resources.connection->request(std::move(*request));
    if (!reply) {
        return io(Operation::Transport, reply.error());
    }
    const auto running = HALVERN_TRY(decode_response(*reply));
    const auto* started = std::get_if<protocol::Running>(&running);
    if (started == nullptr) {
        return std::unexpected(LaunchError::unexpected_response());
    }
    session.pid = started->pid;
    if (timeout) {
        session.report_deadline =
            halvern_text::Deadline::after(timeout->saturating_add(report_margin));
    }

    // 15. The helper holds its own copies of the streams; ours close on the way out.
    return session;
}

}  // namespace halvern_macos::process::launchd
