// The helper's poll loop over its service socket and its connection.
#include "helper.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <vector>

#include "halvern_macos/process/protocol/encoder.hpp"
#include "halvern_platform/linux_process.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys/spawn.hpp"
#include "halvern_sys/try.hpp"
#include "halvern_text/os_error.hpp"
#include "requests.hpp"
#include "seatbelt_road.hpp"
#include "watcher.hpp"

namespace halvern_macos_helper {

namespace {

using halvern_platform::xpc::Dictionary;
using halvern_platform::xpc::ReceivedMessage;
using halvern_platform::xpc::ServiceConnection;
using halvern_sys::UniqueFd;

constexpr int service_fd = 3;
constexpr auto reply_timeout = halvern_text::Duration::from_secs(10);
// A deadline further away than this is never reached; the timer is not armed for it.
constexpr std::uint64_t unreachable_secs = std::uint64_t{1} << 40;
// How long accepting rests after a failure that is not the end of the queue: long enough that a
// listener which stays ready (a connection pending while no descriptor is left) costs nothing,
// short enough that the application's connection waits no longer than a blink.
constexpr auto accept_pause = std::chrono::milliseconds(100);
// How many refused connections the log names one by one.
constexpr std::uint64_t logged_refusals = 8;

protocol::Response protocol_failure(std::string detail) {
    return protocol::Failed{protocol::Stage::Protocol, std::nullopt, std::move(detail)};
}

// The reply dictionary of a response; a response that cannot be encoded is answered by a fixed
// protocol failure, so that every request still gets exactly one reply.
Dictionary reply_for(protocol::Response response) {
    auto frame = protocol::encode_response(std::move(response));
    if (!frame) {
        frame = protocol::encode_response(protocol_failure("the response could not be encoded"));
    }
    Dictionary reply;
    reply.set_u64("version", protocol::protocol_version);
    reply.set_data("payload", frame ? std::move(*frame) : std::string());
    return reply;
}

std::expected<void, std::string> set_descriptor_flags(int fd) {
    const int descriptor_flags = ::fcntl(fd, F_GETFD);
    const int status_flags = ::fcntl(fd, F_GETFL);
    if (descriptor_flags < 0 || status_flags < 0 ||
        ::fcntl(fd, F_SETFD, descriptor_flags | FD_CLOEXEC) != 0 ||
        ::fcntl(fd, F_SETFL, status_flags | O_NONBLOCK) != 0) {
        return std::unexpected(fmt::format("cannot configure the service socket: {}",
                                           halvern_sys::IoError::last_os_error().message()));
    }
    return {};
}

}  // namespace

void log_line(std::string_view text) {
    (void)halvern_sys::write_all(STDERR_FILENO, fmt::format("halvern-macos-helper: {}\n", text));
}

std::expected<UniqueFd, int> arm_deadline_timer(const halvern_text::Duration& timeout) {
    UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer) {
        return std::unexpected(errno);
    }
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(timeout.secs());
    when.it_value.tv_nsec = static_cast<long>(timeout.subsec_nanos());
    // A zero value would disarm the timer; a zero limit has passed at once.
    if (timeout.is_zero()) {
        when.it_value.tv_nsec = 1;
    }
    if (::timerfd_settime(timer.get(), 0, &when, nullptr) != 0) {
        return std::unexpected(errno);
    }
    return timer;
}

std::expected<Helper, std::string> Helper::prepare(Arguments arguments,
                                                   DeadlineTimer deadline_timer) {
    const auto name = halvern_platform::xpc::service_socket_name(::geteuid(), arguments.label);
    if (auto checked = ServiceConnection::check_listener(service_fd, name); !checked) {
        return std::unexpected(fmt::format("descriptor 3 is not the job's listening socket: {}",
                                           checked.error().message()));
    }
    Helper helper(std::move(arguments), deadline_timer);
    helper.listener_.reset(service_fd);
    // Judged once the job is captured, so that a refusal can end it.
    auto pidfd = halvern_platform::open_pidfd(helper.arguments_.application_pid);
    // Before any command can run: from then on, the launch ends with the application.
    auto teardown = HALVERN_TRY(LaunchTeardown::capture(::geteuid(), helper.arguments_.label));
    // The job is this helper's own from here, and nobody else may be left to end it (the host
    // killed, say): every refusal ends the launch.
    auto prepared = helper.watch_application(teardown, std::move(pidfd));
    if (!prepared) {
        // Logged first: ending the job ends this process too.
        log_line(prepared.error());
        teardown.end_launch_from_outside(service_fd);
        return std::unexpected(std::string());
    }
    return helper;
}

std::expected<void, std::string> Helper::watch_application(LaunchTeardown& teardown,
                                                           std::expected<UniqueFd, int> pidfd) {
    // Given as descriptor 3 by the launcher, so not close-on-exec; never inherited by the command.
    HALVERN_TRY(set_descriptor_flags(service_fd));
    HALVERN_TRY(teardown.capture_storage(arguments_.storage));
    const pid_t pid = arguments_.application_pid;
    if (!pidfd) {
        return std::unexpected(fmt::format("the application (pid {}) is not running", pid));
    }
    const auto start = halvern_platform::pidfd_start_time(pidfd->get(), pid);
    if (!start || static_cast<std::int64_t>(*start) != arguments_.application_pid_version) {
        return std::unexpected(
            fmt::format("the application (pid {}) is not the generation named", pid));
    }
    // The stand-in's end of the keeper's socket goes to the command, the watcher keeps the other.
    int keeper[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, keeper) != 0) {
        return std::unexpected(fmt::format("cannot make the guard keeper's socket: {}",
                                           halvern_sys::IoError::last_os_error().message()));
    }
    guard_keeper_.reset(keeper[0]);
    life_line_ =
        HALVERN_TRY(start_watcher(teardown, pidfd->get(), service_fd, UniqueFd(keeper[1])));
    application_ = std::move(*pidfd);
    return {};
}

bool Helper::authentic(const halvern_platform::xpc::PeerCredentials& peer) const {
    if (peer.uid != ::geteuid() || peer.pid != arguments_.application_pid) {
        return false;
    }
    // The pidfd pins the generation that was checked at start; while it lives, the pid that
    // connected is that generation.
    const auto start = halvern_platform::pidfd_start_time(application_.get(), peer.pid);
    return start && static_cast<std::int64_t>(*start) == arguments_.application_pid_version;
}

void Helper::accept_clients() {
    for (;;) {
        auto accepted = ServiceConnection::accept_from(listener_.get());
        if (!accepted) {
            const auto error = accepted.error().os_code();
            if (error == EAGAIN || error == EWOULDBLOCK) {
                return;
            }
            // Retried after a pause: at once, the same failure would come back in a busy loop.
            if (!accept_failing_) {
                log_line(fmt::format("cannot accept a connection: {}; retrying every {} ms",
                                     accepted.error().message(), accept_pause.count()));
                accept_failing_ = true;
            }
            accept_resumes_ = std::chrono::steady_clock::now() + accept_pause;
            return;
        }
        accept_failing_ = false;
        if (!client_ && authentic(accepted->peer())) {
            client_.emplace(std::move(*accepted));
            log_line("the application connected");
            continue;
        }
        // Closed unanswered: anyone but the application, and any second connection. Only the
        // first few are logged: any local user may connect to the service name, and a line for
        // each would let them fill the storage's file system with the log of a root launch.
        ++refused_;
        if (refused_ <= logged_refusals) {
            log_line(fmt::format("refused a connection from pid {} (uid {})", accepted->peer().pid,
                                 accepted->peer().uid));
        } else if (refused_ == logged_refusals + 1) {
            log_line("refusing further connections without logging them");
        }
    }
}

Helper::Connection Helper::serve_requests() {
    for (;;) {
        auto received = client_->receive_available();
        if (!received) {
            return Connection::Closed;
        }
        if (!*received) {
            return Connection::Open;
        }
        ReceivedMessage& message = **received;
        const Dictionary reply = reply_for(answer(message));
        // The request's descriptors are released before the reply goes out: the command holds
        // its own copies, and the application's pipes must see end of file.
        message.dictionary = Dictionary();
        if (!client_->reply(message.request_id, reply,
                            halvern_text::Deadline::after(reply_timeout))) {
            return Connection::Closed;
        }
    }
}

protocol::Response Helper::answer(ReceivedMessage& message) {
    if (message.kind != halvern_platform::xpc::MessageKind::Request) {
        return protocol_failure("expected a request");
    }
    auto request = read_request(message.dictionary);
    if (!request) {
        return protocol_failure(std::move(request.error()));
    }
    if (std::holds_alternative<protocol::Hello>(*request)) {
        if (phase_ == Phase::AwaitingHello) {
            phase_ = Phase::Greeted;
        }
        return protocol::Ready{};
    }
    if (phase_ == Phase::AwaitingHello) {
        return protocol_failure("the first request must be Hello");
    }
    if (auto* record = std::get_if<protocol::Launch>(&*request)) {
        if (phase_ != Phase::Greeted) {
            return protocol_failure("a command was launched already");
        }
        phase_ = Phase::Launched;
        return launch(message.dictionary, std::move(*record));
    }
    if (std::holds_alternative<protocol::Poll>(*request)) {
        return poll_command();
    }
    return protocol_failure("Terminate is not served");
}

protocol::Response Helper::launch(Dictionary& message, protocol::Launch record) {
    auto request = take_launch(message, std::move(record));
    if (!request) {
        return protocol_failure(std::move(request.error()));
    }
    // Armed first: a command whose limit cannot be kept never starts.
    UniqueFd deadline;
    const auto& timeout = request->record.timeout;
    if (timeout && timeout->secs() < unreachable_secs) {
        auto timer = deadline_timer_(*timeout);
        if (!timer) {
            return protocol::Failed{protocol::Stage::Deadline, timer.error(),
                                    fmt::format("cannot arm the command's deadline: {}",
                                                halvern_text::os_error_text(timer.error()))};
        }
        deadline = std::move(*timer);
    }
    auto started =
        start_command(*request, seatbelt_stand_in(arguments_.helper), guard_keeper_.get());
    // The command holds its own copy; one launch has one command.
    guard_keeper_.reset();
    if (!started) {
        return protocol::Failed{protocol::Stage::ProcessStart, started.error().error,
                                std::move(started.error().detail)};
    }
    command_pid_ = static_cast<std::uint32_t>(started->pid);
    command_ = std::move(*started);
    deadline_ = std::move(deadline);
    reservation_ = std::move(request->reservation);
    log_line(fmt::format("started the command (pid {})", command_pid_));
    return protocol::Running{command_pid_};
}

protocol::Response Helper::poll_command() {
    if (!exited_ && !command_) {
        return protocol_failure("no command was started");
    }
    reap();
    if (exited_) {
        return *exited_;
    }
    return protocol::Running{command_pid_};
}

void Helper::on_deadline() {
    deadline_.reset();
    reap();
    if (command_) {
        kill_command();
        deadline_killed_ = true;
        log_line("the command's deadline passed; its process group was killed");
    }
}

void Helper::reap() {
    if (!command_) {
        return;
    }
    auto status = halvern_sys::wait_for_child(command_->pid, WNOHANG);
    if (!status || !*status) {
        return;
    }
    exited_ = protocol::Exited{**status, deadline_killed_};
    command_.reset();
    deadline_.reset();
    log_line(fmt::format("the command ended (raw status {})", **status));
}

void Helper::kill_command() {
    // The command is not reaped yet, so its process group id cannot have been reused.
    if (command_) {
        ::kill(-command_->pid, SIGKILL);
    }
}

// Forever, unless accepting rests: then until it may resume.
int Helper::poll_timeout_ms() {
    if (!accept_resumes_) {
        return -1;
    }
    const auto left = *accept_resumes_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
        accept_resumes_.reset();
        return -1;
    }
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

int Helper::run() {
    log_line(fmt::format("serving job {}", arguments_.label));
    for (;;) {
        enum Slot { Application, Listener, Client, Command, Deadline, Slots };
        const int timeout = poll_timeout_ms();
        pollfd entries[Slots] = {};
        entries[Application] = {application_.get(), POLLIN, 0};
        entries[Listener] = {accept_resumes_ ? -1 : listener_.get(), POLLIN, 0};
        entries[Client] = {client_ ? client_->fd() : -1, POLLIN, 0};
        entries[Command] = {command_ ? command_->pidfd.get() : -1, POLLIN, 0};
        entries[Deadline] = {deadline_ ? deadline_.get() : -1, POLLIN, 0};
        if (halvern_sys::retry_on_interrupt([&] { return ::poll(entries, Slots, timeout); }) < 0) {
            log_line(
                fmt::format("poll failed: {}", halvern_sys::IoError::last_os_error().message()));
            kill_command();
            return 1;
        }
        if (entries[Application].revents != 0) {
            // The watcher ends everything else of the launch.
            log_line("the application ended; ending the command");
            kill_command();
            return 0;
        }
        if (entries[Command].revents != 0) {
            reap();
        }
        if (entries[Deadline].revents != 0) {
            on_deadline();
        }
        if (entries[Listener].revents != 0) {
            accept_clients();
        }
        if (entries[Client].revents != 0 && serve_requests() == Connection::Closed) {
            log_line("the application's connection closed; ending the command");
            kill_command();
            return 0;
        }
    }
}

int serve(std::span<const std::string_view> words, DeadlineTimer deadline_timer) {
    auto arguments = parse_arguments(words, ::geteuid());
    if (!arguments) {
        log_line(arguments.error());
        return 2;
    }
    auto helper = Helper::prepare(std::move(*arguments), deadline_timer);
    if (!helper) {
        // A refusal that ended the launch was logged before it did.
        if (!helper.error().empty()) {
            log_line(helper.error());
        }
        return 1;
    }
    return helper->run();
}

}  // namespace halvern_macos_helper
