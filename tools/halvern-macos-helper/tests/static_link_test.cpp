// The staged launcher and helper run as root with their caller's environment: no loader may
// start them, or it would run a library that LD_PRELOAD names before any of their own checks.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "halvern_sys/io.hpp"
#include "halvern_sys/spawn.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"

namespace {

TEST(StaticLink, APreloadedLibraryNeverRunsInTheLauncherOrTheHelper) {
    if (!HALVERN_TOOLS_STATIC) {
        GTEST_SKIP() << "the sanitized build links the tools dynamically: AddressSanitizer "
                        "cannot link statically";
    }
    halvern_sys::testing::TemporaryDirectory scratch;
    const std::string marker = scratch.path() + "/preload-marker";
    const struct Case {
        const char* program;
        bool loads;
    } cases[] = {
        {"/bin/true", true},  // the library does its work in a dynamic program
        {HALVERN_LAUNCHCTL, false},
        {HALVERN_HELPER, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        halvern_sys::SpawnRequest request;
        request.program = c.program;
        request.arguments = {c.program};  // a usage error: both tools end at once
        request.environment = {std::string("LD_PRELOAD=") + HALVERN_TEST_PRELOAD,
                               "HALVERN_PRELOAD_MARKER=" + marker};
        const auto pid = halvern_sys::spawn(request);
        ASSERT_TRUE(pid) << pid.error().message();
        const auto status = halvern_sys::wait_for_child(*pid);
        ASSERT_TRUE(status && *status && WIFEXITED(**status));
        EXPECT_EQ(std::filesystem::exists(marker), c.loads);
        std::filesystem::remove(marker);
    }
}

}  // namespace
