/*
 * Sorts operating-system error numbers into the kinds callers tell apart and produces the text of
 * an error. An error made from a number keeps that number beside its kind, and message() picks its
 * text from the number, the custom text or the kind's table line, in that order.
 */
#include "halvern_sys/io_error.hpp"

#include <cerrno>

#include "halvern_sys/kind_text.hpp"
#include "halvern_text/os_error.hpp"

namespace halvern_sys {

namespace {

// Several numbers can share a kind, as ENOENT and ESRCH do, so the exact cause remains only in
// os_code(). InvalidData, WriteZero and UnexpectedEof are never returned here; they have to be
// chosen by the code that makes the error.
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

// text_of uses the kind's numeric value as the index, so a new kind needs its line at the same
// position as in the enumeration.
constexpr auto kTexts = std::to_array<KindText<IoErrorKind>>({
    {IoErrorKind::NotFound, "NotFound", "entity not found"},
    {IoErrorKind::PermissionDenied, "PermissionDenied", "permission denied"},
    {IoErrorKind::ConnectionRefused, "ConnectionRefused", "connection refused"},
    {IoErrorKind::ConnectionAborted, "ConnectionAborted", "connection aborted"},
    {IoErrorKind::BrokenPipe, "BrokenPipe", "broken pipe"},
    {IoErrorKind::InvalidInput, "InvalidInput", "invalid input parameter"},
    {IoErrorKind::InvalidData, "InvalidData", "invalid data"},
    {IoErrorKind::TimedOut, "TimedOut", "timed out"},
    {IoErrorKind::WriteZero, "WriteZero", "write zero"},
    {IoErrorKind::UnexpectedEof, "UnexpectedEof", "unexpected end of file"},
    {IoErrorKind::Unsupported, "Unsupported", "unsupported"},
    {IoErrorKind::OutOfMemory, "OutOfMemory", "out of memory"},
    {IoErrorKind::Other, "Other", "other error"},
});
// No field names are passed, so a message with a replacement field such as "{path}" would stop the
// build.
static_assert(well_formed(kTexts));

}  // namespace

std::string_view kind_text(IoErrorKind kind) {
    return text_of(kTexts, kind).message;
}

IoError IoError::from_os(int error_number) {
    return IoError(kind_of_error_number(error_number), error_number, std::nullopt);
}

// Must run before any other call that could change errno.
IoError IoError::last_os_error() {
    return from_os(errno);
}

std::string IoError::message() const {
    if (os_code_) {
        return halvern_text::os_error_text(*os_code_);
    }
    // A custom text counts even when it is empty; only an error made from the kind alone falls
    // through to the table.
    if (text_) {
        return *text_;
    }
    return std::string(kind_text(kind_));
}

}  // namespace halvern_sys
