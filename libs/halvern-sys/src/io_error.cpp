#include "halvern_sys/io_error.hpp"

#include <cerrno>

#include "halvern_text/os_error.hpp"

namespace halvern_sys {

namespace {

IoErrorKind kind_of_error_number(int error_number) {
    switch (error_number) {
        case ENOENT:
        case ESRCH:
            return IoErrorKind::NotFound;
        case EACCES:
        case EPERM:
            return IoErrorKind::PermissionDenied;
        case ECONNREFUSED:
            return IoErrorKind::ConnectionRefused;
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
        case IoErrorKind::ConnectionRefused:
            return "connection refused";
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
        case IoErrorKind::WriteZero:
            return "write zero";
        case IoErrorKind::UnexpectedEof:
            return "unexpected end of file";
        case IoErrorKind::Unsupported:
            return "unsupported";
        case IoErrorKind::OutOfMemory:
            return "out of memory";
        case IoErrorKind::Other:
            break;
    }
    return "other error";
}

IoError IoError::from_os(int error_number) {
    return IoError(kind_of_error_number(error_number), error_number, std::nullopt);
}

IoError IoError::last_os_error() {
    return from_os(errno);
}

std::string IoError::message() const {
    if (os_code_) {
        return halvern_text::os_error_text(*os_code_);
    }
    if (text_) {
        return *text_;
    }
    return std::string(kind_text(kind_));
}

}  // namespace halvern_sys
