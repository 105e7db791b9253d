/*
 * Checks that the environment variable turns a skip for a missing facility into a failure that
 * carries the reason. A table covers the decision by itself; a fixture then sets the variable
 * around a function that reports a missing facility, and the resulting failure is caught as the
 * expected one.
 */
#include "halvern_platform_testing/system_requirement.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace {

using halvern_platform_testing::require_system_variable;
using halvern_platform_testing::system_required;

TEST(SystemRequirement, TheVariableDecides) {
    struct Case {
        const char* value;
        bool required;
    };
    const Case cases[] = {
        {nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(system_required(c.value), c.required) << (c.value ? c.value : "(unset)");
    }
}

// Sets the variable for one test and restores what it was.
class RequireSystem : public ::testing::Test {
  protected:
    void SetUp() override {
        // The value is copied because setenv may invalidate the pointer from getenv. If the
        // variable was unset, saved stays empty and TearDown unsets it again.
        if (const char* value = ::getenv(require_system_variable))
            saved = value;
        ::setenv(require_system_variable, "1", 1);
    }
    void TearDown() override {
        if (saved)
            ::setenv(require_system_variable, saved->c_str(), 1);
        else
            ::unsetenv(require_system_variable);
    }
    std::optional<std::string> saved;
};

// A free function, because EXPECT_FATAL_FAILURE cannot run a statement that uses the fixture's
// members or the test's locals.
void lacks_a_facility() {
    HALVERN_SKIP_WITHOUT_SYSTEM("no cgroup v2 hierarchy is mounted");
}

TEST_F(RequireSystem, AMissingFacilityFailsTheTestWithItsReason) {
    EXPECT_FATAL_FAILURE(lacks_a_facility(),
                         "no cgroup v2 hierarchy is mounted (and "
                         "HALVERN_TESTS_REQUIRE_SYSTEM requires it)");
}

}  // namespace
