// The backend's settings: their defaults, the checked path builders and where the helper is
// looked for when no explicit path was given.
#include "halvern_macos/backend/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "halvern_sys_testing/temporary_directory.hpp"

namespace {

using halvern_macos::config::helper_beside_executable;
using halvern_macos::config::MacosBackendConfig;
using halvern_macos::config::MacosBackendConfigError;
using halvern_network_proxy::config::GatewayConfig;
using halvern_sys::testing::TemporaryDirectory;
using halvern_text::Duration;

// Creates the file or overwrites it. The stream is a temporary that closes at the end of the
// statement, so the content is written when touch returns. The file gets no execute permission,
// and the lookup tests below find it all the same.
void touch(const std::string& path) {
    std::ofstream(path) << "#!/bin/sh\n";
}

// The helper has no default path. Leaving it unset is what makes helper_executable() search beside
// the running program, as the last test here shows.
TEST(MacosBackendConfig, DefaultsToTheSystemSeatbeltNoHelperAndFiveMinutes) {
    const MacosBackendConfig config;
    EXPECT_EQ(config.seatbelt_executable(), "/usr/bin/sandbox-exec");
    EXPECT_FALSE(config.explicit_helper_executable().has_value());
    EXPECT_EQ(config.default_command_timeout(), Duration::from_secs(300));
    EXPECT_EQ(config.gateway, GatewayConfig::defaults());
}

TEST(MacosBackendConfig, BuildersTakeAbsolutePathsWithoutLookingAtTheDisk) {
    // A builder takes a configuration and returns the changed one inside an expected, so the steps
    // below each move the previous result into the next call.
    auto helper = MacosBackendConfig::with_helper_executable(MacosBackendConfig(),
                                                             "/nowhere/halvern-macos-helper");
    ASSERT_TRUE(helper);
    EXPECT_EQ(helper->explicit_helper_executable(), "/nowhere/halvern-macos-helper");
    // The explicit path is the answer as it is, unchecked.
    EXPECT_EQ(helper->helper_executable(), "/nowhere/halvern-macos-helper");

    // A second helper path replaces the first instead of being refused.
    auto replaced = MacosBackendConfig::with_helper_executable(std::move(*helper), "/other");
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->explicit_helper_executable(), "/other");

    auto seatbelt =
        MacosBackendConfig::with_seatbelt_executable(std::move(*replaced), "/nowhere/seatbelt");
    ASSERT_TRUE(seatbelt);
    EXPECT_EQ(seatbelt->seatbelt_executable(), "/nowhere/seatbelt");
    // Setting the Seatbelt path leaves the helper path from the step before as it was.
    EXPECT_EQ(seatbelt->explicit_helper_executable(), "/other");
}

TEST(MacosBackendConfig, RefusesRelativePathsWithTheQuotedPath) {
    const struct {
        // Chooses the builder that is given the path: true for the helper, false for the Seatbelt
        // executable.
        bool helper;
        std::string path;
        MacosBackendConfigError::Kind kind;
        // Written as raw strings, so the backslashes are part of the expected text. A path of
        // ./a"b and a newline is shown as "./a\"b\n", with the quote and the newline escaped,
        // while path() returns it unchanged.
        std::string message;
    } cases[] = {
        {true, "bin/halvern-macos-helper", MacosBackendConfigError::Kind::HelperPathNotAbsolute,
         R"(macOS helper path must be absolute: "bin/halvern-macos-helper")"},
        {true, "", MacosBackendConfigError::Kind::HelperPathNotAbsolute,
         R"(macOS helper path must be absolute: "")"},
        {true, "./a\"b\n", MacosBackendConfigError::Kind::HelperPathNotAbsolute,
         R"(macOS helper path must be absolute: "./a\"b\n")"},
        {false, "sandbox-exec", MacosBackendConfigError::Kind::SeatbeltExecutablePathNotAbsolute,
         R"(Seatbelt executable path must be absolute: "sandbox-exec")"},
        {false, "../x\t", MacosBackendConfigError::Kind::SeatbeltExecutablePathNotAbsolute,
         R"(Seatbelt executable path must be absolute: "../x\t")"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.path);
        auto refused =
            each.helper
                ? MacosBackendConfig::with_helper_executable(MacosBackendConfig(), each.path)
                : MacosBackendConfig::with_seatbelt_executable(MacosBackendConfig(), each.path);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), each.kind);
        EXPECT_EQ(refused.error().path(), each.path);
        EXPECT_EQ(refused.error().message(), each.message);
    }
    // Neither builder above gives this error, so its text is checked on a value made directly.
    EXPECT_EQ(MacosBackendConfigError::default_command_timeout_zero().message(),
              "default command timeout must be greater than zero");
}

// Where the helper of an executable is looked for, on a disk laid out by the test.
class HelperBesideExecutable : public ::testing::Test {
  protected:
    // "deps" and "Deps" stay empty, so the cases below them depend on the directory's name alone.
    HelperBesideExecutable() {
        for (const char* directory : {"deps", "Deps", "plain", "with-helper", "deps-linked"}) {
            std::filesystem::create_directories(dir.join(directory));
        }
        touch(dir.join("with-helper/halvern-macos-helper"));
        touch(dir.join("target-helper"));
        // The target lies outside "deps-linked" under another name, so the helper is found there
        // only if the link is followed to a regular file.
        std::filesystem::create_symlink(dir.join("target-helper"),
                                        dir.join("deps-linked/halvern-macos-helper"));
        // A directory under the helper's own name: it exists, but it is not a regular file.
        std::filesystem::create_directories(dir.join("plain/halvern-macos-helper"));
    }

    TemporaryDirectory dir;
};

// A regular file beside the executable is taken first. Without one, a parent named exactly "deps"
// gives the directory above, and another parent gives the sibling path even though no such file is
// there. The result is therefore a place to look and no proof that a helper exists.
TEST_F(HelperBesideExecutable, FindsTheSiblingOrTheDirectoryAboveDeps) {
    const struct {
        // The "tests" programs in the temporary directory are never created; the lookup works from
        // the path's text and needs no executable on the disk.
        std::string executable;
        std::string helper;
    } cases[] = {
        // A sibling that is a regular file wins.
        {dir.join("with-helper/tests"), dir.join("with-helper/halvern-macos-helper")},
        // A symbolic link to a regular file counts as one.
        {dir.join("deps-linked/tests"), dir.join("deps-linked/halvern-macos-helper")},
        // Below "deps" without a sibling: the directory above, whether or not it holds one.
        {dir.join("deps/tests"), dir.join("halvern-macos-helper")},
        // "Deps" is not "deps": the missing sibling is the answer.
        {dir.join("Deps/tests"), dir.join("Deps/halvern-macos-helper")},
        // A sibling that is a directory is no helper; the directory is not "deps" either.
        {dir.join("plain/tests"), dir.join("plain/halvern-macos-helper")},
        {"/deps/tests", "/halvern-macos-helper"},
        {"/tests", "/halvern-macos-helper"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.executable);
        EXPECT_EQ(helper_beside_executable(each.executable), each.helper);
    }
}

TEST_F(HelperBesideExecutable, AnExecutableWithoutAParentIsNotFound) {
    // Neither path has a directory to look in: "/" is its own root and "" names nothing. The
    // answer is an error, not a path made up from the root.
    for (const char* executable : {"/", ""}) {
        SCOPED_TRACE(executable);
        auto missing = helper_beside_executable(executable);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().kind(), halvern_sys::IoErrorKind::NotFound);
    }
}

TEST(MacosBackendConfig, WithoutAHelperLooksBesideTheRunningProgram) {
    // The expected path is worked out from the same link to the running program, so the test holds
    // wherever the build puts it, below a "deps" directory or not.
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto expected = helper_beside_executable(program);
    ASSERT_TRUE(expected);
    EXPECT_EQ(MacosBackendConfig().helper_executable(), *expected);
    EXPECT_TRUE(expected->ends_with("/halvern-macos-helper"));
}

}  // namespace
