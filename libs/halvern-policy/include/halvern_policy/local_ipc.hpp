#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "halvern_policy/error.hpp"

namespace halvern_policy::local_ipc {

// One local inter-process endpoint that a command may be allowed or denied. Named pipes are
// described and checked here only; this build enforces Unix sockets.
class LocalIpcEndpoint {
  public:
    // An absolute socket path, kept as given.
    struct UnixSocket {
        std::string path;
    };
    // The pipe text; canonical (lower-case prefix and name) when built by `windows_named_pipe`.
    struct WindowsNamedPipe {
        std::string text;
    };

    // Builds the value as it is, unchecked; `validate` judges it.
    explicit LocalIpcEndpoint(UnixSocket socket) : value_(std::move(socket)) {}
    explicit LocalIpcEndpoint(WindowsNamedPipe pipe) : value_(std::move(pipe)) {}

    // Checks in order: empty, NUL, not starting with "/", a ".." component.
    static std::expected<LocalIpcEndpoint, error::PolicyError> unix_socket(std::string_view path);
    // Checks the pipe text and stores it as `\\.\pipe\` plus the ASCII-lower-cased name.
    static std::expected<LocalIpcEndpoint, error::PolicyError> windows_named_pipe(
        std::string_view text);

    // A pipe is checked again as a whole; a socket only for parent traversal.
    std::expected<void, error::PolicyError> validate() const;

    bool is_unix_socket() const { return std::holds_alternative<UnixSocket>(value_); }
    bool is_windows_named_pipe() const { return std::holds_alternative<WindowsNamedPipe>(value_); }
    // The socket path; only for a Unix-socket endpoint.
    const std::string& socket_path() const { return std::get<UnixSocket>(value_).path; }
    // The pipe text; only for a named-pipe endpoint.
    const std::string& pipe_text() const { return std::get<WindowsNamedPipe>(value_).text; }

    // Same kind; pipes by text, sockets by path components (/run//a.sock equals /run/a.sock).
    bool operator==(const LocalIpcEndpoint& other) const;
    // Agrees with equality.
    std::size_t hash() const;

  private:
    std::variant<UnixSocket, WindowsNamedPipe> value_;
};

}  // namespace halvern_policy::local_ipc

template <>
struct std::hash<halvern_policy::local_ipc::LocalIpcEndpoint> {
    std::size_t operator()(const halvern_policy::local_ipc::LocalIpcEndpoint& endpoint) const {
        return endpoint.hash();
    }
};
