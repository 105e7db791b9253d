/*
 * Builds I/O errors from an errno value or from a kind with fixed text; the text of an Os error is
 * looked up only when message() runs.
 */
#include "halvern_network_proxy/io_error.hpp"

#include "halvern_text/os_error.hpp"

namespace halvern_network_proxy {

IoError IoError::from_errno(int error_number) {
    return IoError(Kind::Os, error_number, {});
}

IoError IoError::with_kind(Kind kind, std::string text) {
    return IoError(kind, 0, std::move(text));
}

std::string IoError::message() const {
    if (kind_ == Kind::Os) {
        return halvern_text::os_error_text(errno_);
    }
    return text_;
}

}  // namespace halvern_network_proxy
