#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvern_sys {

// The classes of I/O failure that callers tell apart. An error from an operating-system error
// number gets the kind that number belongs to.
enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionAborted,
    BrokenPipe,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    UnexpectedEof,
    Unsupported,
    OutOfMemory,
    Other,
};

// The fixed text of a kind, shown by an error made from the kind alone. Hosts may match on these
// ("connection aborted", "timed out", ...).
std::string_view kind_text(IoErrorKind kind);

// One I/O failure, as every library reports it. Three forms:
//   from_os(N)                 "<strerror> (os error N)", kind from N
//   from_kind(kind)            the kind's fixed text
//   with_message(kind, text)   only `text` (a resolver's answer, "early eof", ...)
class IoError {
  public:
    static IoError from_os(int error_number);
    // The error of the current `errno`.
    static IoError last_os_error();
    static IoError from_kind(IoErrorKind kind) { return IoError(kind, std::nullopt, {}); }
    static IoError with_message(IoErrorKind kind, std::string text) {
        return IoError(kind, std::nullopt, std::move(text));
    }
    static IoError other(std::string text) {
        return with_message(IoErrorKind::Other, std::move(text));
    }

    IoErrorKind kind() const { return kind_; }
    // The operating-system error number, if the error came from one.
    std::optional<int> os_code() const { return os_code_; }
    std::string message() const;

    bool operator==(const IoError&) const = default;

  private:
    IoError(IoErrorKind kind, std::optional<int> os_code, std::optional<std::string> text)
        : kind_(kind), os_code_(os_code), text_(std::move(text)) {}

    IoErrorKind kind_;
    std::optional<int> os_code_;
    std::optional<std::string> text_;
};

}  // namespace halvern_sys
