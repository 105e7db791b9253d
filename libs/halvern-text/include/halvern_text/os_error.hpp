#pragma once

#include <string>

namespace halvern_text {

// The display text of an operating-system error: "<description> (os error N)". Thread-safe.
std::string os_error_text(int error_number);

}  // namespace halvern_text
