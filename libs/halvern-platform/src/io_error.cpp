/*
 * Sorts errno values into a small set of error kinds and gives each error a text. An error built
 * from a system number keeps both the number and its kind, so callers can branch on the kind while
 * the message stays specific.
 */
#include "halvern_platform/io_error.hpp"

#include <cerrno>

#include "halvern_text/os_error.hpp"

namespace halvern_platform {

namespace {

// Several numbers share a kind: a missing file and a missing process are both NotFound. Numbers
// not listed become Other, and none maps to InvalidData.
IoErrorKind kind_of_error_number(int error_number) {
    switch (error_number) {
        case ENOENT:
        case ESRCH:
            return IoErrorKind::NotFound;
        case EACCES:
        case EPERM:
            return IoErrorKind::PermissionDenied;
        case ECONNABORTED:
        case ECONNRESET:
            return IoErrorKind::ConnectionAborted;
        case EPIPE:
            return IoErrorKind::BrokenPipe;
        case EINVAL:
            return IoErrorKind::InvalidInput;
        case ETIMEDOUT:
            return IoErrorKind::TimedOut;
        case ENOSYS:
        case EOPNOTSUPP:
            return IoErrorKind::Unsupported;
        case ENOMEM:
            return IoErrorKind::OutOfMemory;
        default:
            return IoErrorKind::Other;
    }
}

}  // namespace

std::string_view kind_text(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::NotFound:
            return "entity not found";
        case IoErrorKind::PermissionDenied:
            return "permission denied";
        case IoErrorKind::ConnectionAborted:
            return "connection aborted";
        case IoErrorKind::BrokenPipe:
            return "broken pipe";
        case IoErrorKind::InvalidInput:
            return "invalid input parameter";
        case IoErrorKind::InvalidData:
            return "invalid data";
        case IoErrorKind::TimedOut:
            return "timed out";
        case IoErrorKind::Unsupported:
            return "unsupported";
        case IoErrorKind::OutOfMemory:
            return "out of memory";
        case IoErrorKind::Other:
            // Leaves the switch for the shared fallback text below.
            break;
    }
    return "other error";
}

IoError IoError::from_os(int error_number) {
    return IoError(kind_of_error_number(error_number), error_number);
}

// Call it directly after the failed call, before anything else can change errno.
IoError IoError::last_os_error() {
    return from_os(errno);
}

// The system's text wins when there is a number; the kind's text serves errors without one.
std::string IoError::message() const {
    if (os_code_) {
        return halvern_text::os_error_text(*os_code_);
    }
    return std::string(kind_text(kind_));
}

}  // namespace halvern_platform
