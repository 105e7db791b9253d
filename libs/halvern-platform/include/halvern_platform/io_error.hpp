#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvern_platform {

// The classes of I/O failure that callers tell apart. A failure that carries an operating-system
// error number shows that number's text; one made from a kind alone shows the kind's fixed text,
// which hosts may match on ("connection aborted", "timed out", ...).
enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    ConnectionAborted,
    BrokenPipe,
    InvalidInput,
    InvalidData,
    TimedOut,
    Unsupported,
    OutOfMemory,
    Other,
};

// The fixed text of a kind, used when an error has no operating-system number.
std::string_view kind_text(IoErrorKind kind);

class IoError {
  public:
    // An error from an operating-system error number; its kind follows the number.
    static IoError from_os(int error_number);
    // The error of the current `errno`.
    static IoError last_os_error();
    static IoError from_kind(IoErrorKind kind) { return IoError(kind, std::nullopt); }

    IoErrorKind kind() const { return kind_; }
    std::optional<int> os_code() const { return os_code_; }
    // "<description> (os error N)" for an operating-system error, else the kind's text.
    std::string message() const;

    bool operator==(const IoError&) const = default;

  private:
    IoError(IoErrorKind kind, std::optional<int> os_code) : kind_(kind), os_code_(os_code) {}

    IoErrorKind kind_;
    std::optional<int> os_code_;
};

}  // namespace halvern_platform
