#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "halvern_backend_api/child.hpp"
#include "halvern_macos/backend_error.hpp"
#include "halvern_macos/process/launchd/session.hpp"

namespace halvern_macos::process {

using halvern_backend_api::execution::OwnedFd;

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

    const OwnedFd* stdin() const { return stdin_ ? &*stdin_ : nullptr; }
    const OwnedFd* stdout() const { return stdout_ ? &*stdout_ : nullptr; }
    const OwnedFd* stderr() const { return stderr_ ? &*stderr_ : nullptr; }
    std::optional<OwnedFd> take_stdin() { return std::exchange(stdin_, std::nullopt); }
    std::optional<OwnedFd> take_stdout() { return std::exchange(stdout_, std::nullopt); }
    std::optional<OwnedFd> take_stderr() { return std::exchange(stderr_, std::nullopt); }

    // The raw wait status once the command has ended (the launch is then torn down), none while
    // it runs; returns after one exchange with the helper at most.
    std::expected<std::optional<int>, Error> try_wait();
    // Polls every 5 ms until the command has ended or a poll fails.
    std::expected<int, Error> wait();
    // Ends the launch: full teardown, then this child's standard-input end is closed.
    std::expected<void, Error> kill();

  private:
    std::expected<std::optional<int>, Error> stored_answer() const;

    // Declared before the session, so the session (and a hand-off of its resources) is released
    // first and the stream ends after it.
    std::optional<OwnedFd> stdin_;
    std::optional<OwnedFd> stdout_;
    std::optional<OwnedFd> stderr_;
    launchd::Session session_;
};

}  // namespace halvern_macos::process
