#pragma once

#include <string>

namespace halvern_network_proxy {

// An I/O failure: either an operating-system error number, or one of the few kinds the gateway
// raises itself, with its own text.
class IoError {
  public:
    enum class Kind { Os, Other, WriteZero, ConnectionRefused, UnexpectedEof, TimedOut };

    static IoError from_errno(int error_number);
    static IoError with_kind(Kind kind, std::string text);
    static IoError other(std::string text) { return with_kind(Kind::Other, std::move(text)); }

    Kind kind() const { return kind_; }
    // The error number of an Os error, 0 otherwise.
    int raw_os_error() const { return errno_; }
    // "<description> (os error N)" for an Os error, the own text otherwise.
    std::string message() const;

    bool operator==(const IoError&) const = default;

  private:
    IoError(Kind kind, int error_number, std::string text)
        : kind_(kind), errno_(error_number), text_(std::move(text)) {}

    Kind kind_;
    int errno_;
    std::string text_;
};

}  // namespace halvern_network_proxy
