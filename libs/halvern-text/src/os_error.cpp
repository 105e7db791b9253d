#include "halvern_text/os_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace halvern_text {

namespace {

// strerror_r has two incompatible signatures; overloads pick the right result handling for
// whichever one the C library declares.
[[maybe_unused]] const char* strerror_result(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* strerror_result(const char* result, const char*) {
    return result;
}

}  // namespace

std::string os_error_text(int error_number) {
    char buffer[256] = {};
    const char* text = strerror_result(strerror_r(error_number, buffer, sizeof buffer), buffer);
    if (text == nullptr || *text == '\0') {
        return fmt::format("Unknown error {} (os error {})", error_number, error_number);
    }
    return fmt::format("{} (os error {})", text, error_number);
}

}  // namespace halvern_text
