// The running child of one macOS launch: its waits and its kill.
#include "halvern_macos/backend/child.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>
#include <type_traits>
#include <variant>

#include "halvern_macos/process/launchd/exchange.hpp"
#include "halvern_sys/try.hpp"
#include "process/launchd/recovery.hpp"

namespace halvern_macos::process {

using error::MacosBackendError;
using launchd::LaunchError;

namespace {

constexpr auto poll_interval = std::chrono::milliseconds(5);

MacosBackendError helper_error(LaunchError error) {
    return MacosBackendError::helper(std::move(error));
}

bool timed_out(const LaunchError& error) {
    const auto* cause = error.inner<halvern_sys::IoError>();
    return error.kind() == LaunchError::Kind::Io && cause != nullptr &&
           cause->kind() == halvern_sys::IoErrorKind::TimedOut;
}

}  // namespace

static_assert(halvern_backend_api::execution::BackendChild<MacosChild>);

MacosChild::MacosChild(launchd::Session session) : session_(std::move(session)) {}

std::expected<std::optional<int>, MacosBackendError> MacosChild::stored_answer() const {
    if (session_.status->timed_out) {
        return std::unexpected(MacosBackendError::of(MacosBackendError::Kind::ProcessTimedOut));
    }
    return session_.status->raw_status;
}

std::expected<std::optional<int>, MacosBackendError> MacosChild::try_wait() {
    if (session_.status) {
        return stored_answer();
    }
    if (!session_.resources) {
        return std::unexpected(helper_error(LaunchError::recovery_owned()));
    }
    auto& resources = *session_.resources;
    // A gateway that ended is reported before the helper is asked: the command's network is
    // gone even though the command may still run.
    if (resources.gateway) {
        if (auto healthy = resources.gateway->check_health(); !healthy) {
            return std::unexpected(helper_error(LaunchError::gateway(std::move(healthy.error()))));
        }
    }
    if (!resources.connection) {
        return std::unexpected(helper_error(LaunchError::recovery_owned()));
    }
    // Past the command's time limit, a helper that was stopped or hangs delays its end by the
    // margin at most: the poll waits no longer than the report is due (a caller that comes later
    // gives the helper the margin once more).
    const halvern_text::Deadline& due = session_.report_deadline;
    const auto left = due.remaining();
    const auto wait = due.is_never()   ? transport::reply_timeout
                      : left.is_zero() ? launchd::report_margin
                                       : std::min(left, transport::reply_timeout);
    auto response = [&]() -> std::expected<protocol::Response, LaunchError> {
        auto reply = HALVERN_TRY(launchd::exchange(*resources.connection, protocol::Poll{}, wait));
        return launchd::decode_response(reply);
    }();
    if (!response) {
        if (timed_out(response.error()) && due.has_passed()) {
            return end_past_deadline();
        }
        return std::unexpected(helper_error(std::move(response.error())));
    }
    if (std::holds_alternative<protocol::Running>(*response)) {
        if (due.has_passed()) {
            return end_past_deadline();
        }
        return std::nullopt;
    }
    const auto* exited = std::get_if<protocol::Exited>(&*response);
    if (exited == nullptr) {
        return std::unexpected(helper_error(LaunchError::unexpected_response()));
    }
    return settle(launchd::Status{exited->raw_status, exited->timed_out});
}

std::expected<std::optional<int>, MacosBackendError> MacosChild::end_past_deadline() {
    // The helper has not reported the end its deadline made: the host ends the launch as the
    // helper's watcher would (the job's cgroup killed and removed, then the storage) and answers
    // as the helper's timed-out report would have.
    return settle(launchd::Status{SIGKILL, true});
}

std::expected<std::optional<int>, MacosBackendError> MacosChild::settle(launchd::Status status) {
    auto& resources = *session_.resources;
    // The end is kept before the teardown runs: a teardown that fails is reported once, and
    // every later call still answers the command's own status.
    session_.status = status;
    session_.streams.stdin.reset();
    if (auto finished = resources.finish(); !finished) {
        launchd::release_resources(session_.resources);
        return std::unexpected(helper_error(std::move(finished.error())));
    }
    return stored_answer();
}

std::expected<int, MacosBackendError> MacosChild::wait() {
    for (;;) {
        auto status = HALVERN_TRY(try_wait());
        if (status) {
            return *status;
        }
        std::this_thread::sleep_for(poll_interval);
    }
}

std::expected<void, MacosBackendError> MacosChild::kill() {
    if (!session_.resources || session_.resources->finished()) {
        return {};
    }
    HALVERN_TRY(session_.resources->finish(), helper_error);
    session_.streams.stdin.reset();
    return {};
}

}  // namespace halvern_macos::process
