#pragma once

// The helper's log.
#include <string_view>

namespace halvern_macos_helper {

// A line on the helper's log (its standard error). Never given the record or the environment.
void log_line(std::string_view text);

}  // namespace halvern_macos_helper
