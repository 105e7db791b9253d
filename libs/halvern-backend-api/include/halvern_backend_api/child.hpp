#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "halvern_backend_api/execution_error.hpp"
#include "halvern_sys/unique_fd.hpp"
#include "halvern_text/duration.hpp"

namespace halvern_backend_api::execution {

// A running sandboxed command, as every backend presents it. A stream (the parent's end of its
// pipe; closing it is end of file for the command) is present only when its mode is pipe, and
// only until it is taken out. Used by one thread at a time.
class SandboxChild {
  public:
    virtual ~SandboxChild() = default;

    // The command's process id; 0 when the child has none.
    virtual std::uint32_t id() const = 0;
    virtual const halvern_sys::UniqueFd* stdin() const = 0;
    virtual const halvern_sys::UniqueFd* stdout() const = 0;
    virtual const halvern_sys::UniqueFd* stderr() const = 0;
    virtual std::optional<halvern_sys::UniqueFd> take_stdin() = 0;
    virtual std::optional<halvern_sys::UniqueFd> take_stdout() = 0;
    virtual std::optional<halvern_sys::UniqueFd> take_stderr() = 0;
    // The raw wait status once the command has ended, none while it runs; returns at once.
    virtual std::expected<std::optional<int>, SandboxExecutionError> try_wait() = 0;
    // Blocks until the command has ended.
    virtual std::expected<int, SandboxExecutionError> wait() = 0;
    // Ends the command and its sandbox and releases what the launch holds.
    virtual std::expected<void, SandboxExecutionError> kill() = 0;
    // When the launch ends at the latest, whatever its helpers do: a status check past it
    // reports the time limit expired. Never for a command without a limit. Fixed at launch, so
    // the streams' readers and writers can end by it without asking the child.
    virtual halvern_text::Deadline end_deadline() const = 0;
};

// What a backend's own child offers: the same operations, failing with the backend's error.
template <class Child>
concept BackendChild = requires(Child& child, const Child& view) {
    typename Child::Error;
    { view.id() } -> std::same_as<std::uint32_t>;
    { view.stdin() } -> std::same_as<const halvern_sys::UniqueFd*>;
    { view.stdout() } -> std::same_as<const halvern_sys::UniqueFd*>;
    { view.stderr() } -> std::same_as<const halvern_sys::UniqueFd*>;
    { child.take_stdin() } -> std::same_as<std::optional<halvern_sys::UniqueFd>>;
    { child.take_stdout() } -> std::same_as<std::optional<halvern_sys::UniqueFd>>;
    { child.take_stderr() } -> std::same_as<std::optional<halvern_sys::UniqueFd>>;
    { child.try_wait() } -> std::same_as<std::expected<std::optional<int>, typename Child::Error>>;
    { child.wait() } -> std::same_as<std::expected<int, typename Child::Error>>;
    { child.kill() } -> std::same_as<std::expected<void, typename Child::Error>>;
    { view.end_deadline() } -> std::same_as<halvern_text::Deadline>;
};

// Presents a backend's child as a SandboxChild: identity and streams pass through, and each
// failure is wrapped with the prefix of the step that failed.
template <BackendChild Child>
class ErasedChild final : public SandboxChild {
  public:
    explicit ErasedChild(Child child) : child_(std::move(child)) {}

    std::uint32_t id() const override { return child_.id(); }
    const halvern_sys::UniqueFd* stdin() const override { return child_.stdin(); }
    const halvern_sys::UniqueFd* stdout() const override { return child_.stdout(); }
    const halvern_sys::UniqueFd* stderr() const override { return child_.stderr(); }
    std::optional<halvern_sys::UniqueFd> take_stdin() override { return child_.take_stdin(); }
    std::optional<halvern_sys::UniqueFd> take_stdout() override { return child_.take_stdout(); }
    std::optional<halvern_sys::UniqueFd> take_stderr() override { return child_.take_stderr(); }

    std::expected<std::optional<int>, SandboxExecutionError> try_wait() override {
        return wrapped(child_.try_wait(), SandboxExecutionError::Kind::StatusCheck);
    }
    std::expected<int, SandboxExecutionError> wait() override {
        return wrapped(child_.wait(), SandboxExecutionError::Kind::Wait);
    }
    std::expected<void, SandboxExecutionError> kill() override {
        return wrapped(child_.kill(), SandboxExecutionError::Kind::Termination);
    }

    halvern_text::Deadline end_deadline() const override { return child_.end_deadline(); }

    Child& backend_child() { return child_; }

  private:
    template <class Value>
    static std::expected<Value, SandboxExecutionError> wrapped(
        std::expected<Value, typename Child::Error>&& result, SandboxExecutionError::Kind kind) {
        if (!result) {
            return std::unexpected(SandboxExecutionError::wrap(kind, std::move(result.error())));
        }
        if constexpr (std::is_void_v<Value>) {
            return {};
        } else {
            return std::move(*result);
        }
    }

    Child child_;
};

}  // namespace halvern_backend_api::execution
