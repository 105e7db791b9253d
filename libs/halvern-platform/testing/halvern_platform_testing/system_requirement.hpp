#pragma once

// Test support: tests that need a facility of the machine (a writable cgroup v2 hierarchy, root)
// skip with the reason when it is missing. A developer's machine may lack one; CI must not, or
// it would go green with the code that depends on it untested. CI sets the variable named below,
// and every such skip becomes a failure that says what is missing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace halvern_platform_testing {

inline constexpr const char* require_system_variable = "HALVERN_TESTS_REQUIRE_SYSTEM";

// Whether a missing facility fails the test: the variable is set to anything but "" or "0".
inline bool system_required(const char* value) {
    return value != nullptr && std::string_view(value) != "" && std::string_view(value) != "0";
}

inline bool system_required() {
    return system_required(std::getenv(require_system_variable));
}

}  // namespace halvern_platform_testing

// Ends the current test (or fixture set-up) because the machine lacks what it needs: a skip
// with `reason`, or a failure when the environment requires every such test to run.
#define HALVERN_SKIP_WITHOUT_SYSTEM(reason)                                     \
    do {                                                                        \
        if (::halvern_platform_testing::system_required()) {                    \
            GTEST_FAIL() << (reason) << " (and "                                \
                         << ::halvern_platform_testing::require_system_variable \
                         << " requires it)";                                    \
        }                                                                       \
        GTEST_SKIP() << (reason);                                               \
    } while (false)
