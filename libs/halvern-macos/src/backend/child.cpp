// The running child of one macOS launch: its waits and its kill.
#include "halvern_macos/backend/child.hpp"

#include <chrono>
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
    auto response = [&]() -> std::expected<protocol::Response, LaunchError> {
        auto reply = HALVERN_TRY(launchd::exchange(*resources.connection, protocol::Poll{}));
        return launchd::decode_response(reply);
    }();
    if (!response) {
        return std::unexpected(helper_error(std::move(response.error())));
    }
    if (std::holds_alternative<protocol::Running>(*response)) {
        return std::nullopt;
    }
    const auto* exited = std::get_if<protocol::Exited>(&*response);
    if (exited == nullptr) {
        return std::unexpected(helper_error(LaunchError::unexpected_response()));
    }
    // The exit is kept before the teardown runs: a teardown that fails is reported once, and
    // every later call still answers the command's own status.
    session_.status = launchd::Status{exited->raw_status, exited->timed_out};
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
