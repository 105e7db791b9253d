#pragma once

// MacosChild, the handle on one launch's running command.
#include <cstdint>
#include <expected>
#include <optional>

#include "halvern_backend_api/child.hpp"
#include "halvern_macos/backend/error.hpp"
#include "halvern_macos/process/launchd/session.hpp"
#include "halvern_sys/unique_fd.hpp"

namespace halvern_macos::process {

// The running child of one macOS launch. It owns the launch's session: it asks the helper for
// the command's status, and it owns the teardown that confirms the launch gone (connection
// cancelled, job booted out, coalition empty, gateway stopped, storage removed). Used by one
// thread at a time; its owner serialises the calls.
class MacosChild {
  public:
    using Error = error::MacosBackendError;

    // Takes over a launched session, with the application's ends of its piped streams.
    explicit MacosChild(launchd::Session session);
    MacosChild(MacosChild&&) noexcept = default;
    MacosChild& operator=(MacosChild&&) = delete;
    // Releases the session: a launch whose teardown has not completed goes to the recovery
    // thread, which is never waited for.
    ~MacosChild() = default;

    // The command's process id, as the helper reported it when the command started.
    std::uint32_t id() const { return session_.pid; }

    // The application's ends of the piped streams, lent while this child holds them.
    const halvern_sys::UniqueFd* stdin() const { return lent(session_.streams.stdin); }
    const halvern_sys::UniqueFd* stdout() const { return lent(session_.streams.stdout); }
    const halvern_sys::UniqueFd* stderr() const { return lent(session_.streams.stderr); }
    // Moves a piped stream's end out; none when the stream is not piped or was taken before.
    std::optional<halvern_sys::UniqueFd> take_stdin() { return taken(session_.streams.stdin); }
    std::optional<halvern_sys::UniqueFd> take_stdout() { return taken(session_.streams.stdout); }
    std::optional<halvern_sys::UniqueFd> take_stderr() { return taken(session_.streams.stderr); }

    // The raw wait status once the command has ended (the launch is then torn down), none while
    // it runs; returns after one exchange with the helper at most. Once the command's time limit
    // has passed by report_margin without the helper reporting its end, the host ends the launch
    // itself and answers ProcessTimedOut, as the helper's report would have.
    std::expected<std::optional<int>, Error> try_wait();
    // Polls every 5 ms until the command has ended or a poll fails; with a time limit, returns
    // within report_margin of it whatever the helper does.
    std::expected<int, Error> wait();
    // Ends the launch: full teardown, then this child's standard-input end is closed.
    std::expected<void, Error> kill();
    // The command's time limit plus report_margin, the latest a status check answers
    // ProcessTimedOut; never without a limit.
    halvern_text::Deadline end_deadline() const { return session_.report_deadline; }

  private:
    static const halvern_sys::UniqueFd* lent(const halvern_sys::UniqueFd& stream) {
        return stream ? &stream : nullptr;
    }
    static std::optional<halvern_sys::UniqueFd> taken(halvern_sys::UniqueFd& stream) {
        if (!stream) {
            return std::nullopt;
        }
        return std::move(stream);
    }

    std::expected<std::optional<int>, Error> stored_answer() const;
    // Keeps `status` as the command's end and tears the launch down; the answer of try_wait.
    std::expected<std::optional<int>, Error> settle(launchd::Status status);
    std::expected<std::optional<int>, Error> end_past_deadline();

    // Its release hands unfinished resources to recovery, then closes the stream ends it holds.
    launchd::Session session_;
};

}  // namespace halvern_macos::process
