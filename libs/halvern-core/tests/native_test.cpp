/*
 * Takes the sandbox factory from a backend configuration to a finished child process. The
 * configuration names the Seatbelt executable, native_sandbox_with turns it into a sandbox or a
 * NativeSandboxError, and launch turns a command and a composed policy into a child with its own
 * output streams and wait status. The first two tests launch nothing, so a missing path and a
 * dummy script are enough for them. The last test runs a shell command and needs the programs in
 * HALVERN_NATIVE_DIR and a host with job cgroups.
 */
#include "halvern_core/native.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "halvern_macos/backend/backend.hpp"
#include "halvern_platform_testing/processes.hpp"
#include "halvern_platform_testing/system_requirement.hpp"
#include "halvern_policy/sandbox_policy.hpp"
#include "halvern_policy_compose/compose.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"

namespace {

using halvern::native::native_sandbox_with;
using halvern::native::NativeSandboxError;
using halvern_macos::config::MacosBackendConfig;
using halvern_macos::error::MacosBackendError;

// The value() call relies on the setter accepting a path without looking at the disk:
// "/nonexistent/sandbox-exec" gets through here and is refused later, by native_sandbox_with.
MacosBackendConfig with_seatbelt(const std::string& path) {
    return MacosBackendConfig::with_seatbelt_executable(MacosBackendConfig(), path).value();
}

TEST(NativeSandboxError, ShowsThePlatformOrTheBackendsOwnText) {
    const NativeSandboxError unavailable = NativeSandboxError::unavailable("windows-x86_64");
    EXPECT_EQ(unavailable.kind(), NativeSandboxError::Kind::Unavailable);
    EXPECT_EQ(unavailable.message(), "no native Halvern backend is available for windows-x86_64");
    // No backend was ever started for this kind, so there is no inner error and the typed lookup
    // gives null.
    EXPECT_EQ(unavailable.inner_as<MacosBackendError>(), nullptr);

    auto refused = native_sandbox_with(with_seatbelt("/nonexistent/sandbox-exec"));
    ASSERT_FALSE(refused);
    const NativeSandboxError& failed = refused.error();
    EXPECT_EQ(failed.kind(), NativeSandboxError::Kind::Initialization);
    EXPECT_EQ(failed.message(),
              "native sandbox initialization failed: failed to inspect Seatbelt executable "
              "\"/nonexistent/sandbox-exec\": No such file or directory (os error 2)");
    ASSERT_NE(failed.inner_as<MacosBackendError>(), nullptr);
    EXPECT_EQ(failed.inner_as<MacosBackendError>()->kind(),
              MacosBackendError::Kind::SeatbeltExecutable);
    // The lookup goes by type: an inner error is present, but it is a MacosBackendError, so asking
    // for a string gives null.
    EXPECT_EQ(failed.inner_as<std::string>(), nullptr);
    const NativeSandboxError copied = failed;  // shares the immutable inner error
    EXPECT_EQ(copied.message(), failed.message());
}

TEST(NativeSandbox, EachCallBuildsABackendOfItsOwn) {
    const halvern_sys::testing::TemporaryDirectory dir;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a backend inspects it.
    std::ofstream(dir.join("sandbox-exec")) << "#!/bin/sh\n";
    auto first = native_sandbox_with(with_seatbelt(dir.join("sandbox-exec")));
    auto second = native_sandbox_with(with_seatbelt(dir.join("sandbox-exec")));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(second);
    EXPECT_EQ((*first)->capabilities(), (*second)->capabilities());
    // Equal capabilities with unequal identities show two separate backends; a cached one handed
    // out twice would fail here.
    EXPECT_FALSE((*first)->identity() == (*second)->identity());
    EXPECT_FALSE((*first)->capabilities().supports(
        halvern_backend_api::model::BackendCapability::NetworkExternal));
}

// What the runtime will do: build the platform's sandbox from the native resource directory and
// launch a command through it, confined by the sandbox stand-in.
TEST(NativeSandbox, LaunchesARealCommandAndReturnsAWorkingChild) {
    if (const auto reason = halvern_platform_testing::job_cgroups_unavailable()) {
        HALVERN_SKIP_WITHOUT_SYSTEM(*reason);
    }
    auto config = with_seatbelt(HALVERN_NATIVE_DIR "/halvern-sandbox-exec");
    // The setter consumes the configuration and gives back a new one, so the result is assigned to
    // config before it is moved on.
    config = MacosBackendConfig::with_helper_executable(std::move(config),
                                                        HALVERN_NATIVE_DIR "/halvern-macos-helper")
                 .value();
    auto sandbox = native_sandbox_with(std::move(config));
    ASSERT_TRUE(sandbox) << sandbox.error().message();

    const halvern_sys::testing::TemporaryDirectory dir;
    const std::string w = dir.path();
    // The workspace holds no protected .git, so the stand-in lets nothing new appear at its top
    // level; the command writes one level down.
    std::filesystem::create_directory(dir.join("out"));
    const halvern_policy::SandboxPolicy policy{
        halvern_policy::filesystem::FilesystemPolicy::restricted(
            {halvern_policy::filesystem::FilesystemRule::from_target(
                 halvern_policy::path::PathSelector::absolute(w), halvern_policy::AccessMode::Write)
                 .value()}),
        halvern_policy::network::NetworkPolicy{}};
    const auto environment = halvern_command::environment::EnvironmentSpec::inherit_core();
    // The ceiling holds the same policy and environment as the request below, so the request asks
    // for exactly what the ceiling allows.
    const halvern_policy_compose::PolicyCeiling ceiling{policy, std::nullopt, environment,
                                                        std::nullopt};
    const auto composed =
        halvern_policy_compose::compose::compose(
            halvern_policy_compose::CompositionRequest{policy, environment, ceiling})
            .value();
    const auto command = halvern_command::request::CommandRequest::with_environment(
        halvern_command::request::CommandRequest(
            halvern_command::command::CommandSpec::with_args(
                halvern_command::command::CommandSpec::create("sh").value(),
                {"-c", "printf sandboxed > out/note; cat out/note; exit 5"})
                .value()),
        environment);
    halvern_backend_api::model::PathResolutionContext runtime;
    // The script's relative path out/note is resolved from here, which puts the file in the
    // directory made above.
    runtime.current_directory = w;
    const halvern_backend_api::execution::HostEnvironment host = {{"PATH", "/usr/bin:/bin"}};

    auto child = (*sandbox)->launch(halvern_backend_api::model::BackendRequest(command, composed),
                                    runtime, &host);
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_GT((*child)->id(), 0U);
    // Both streams are taken before any reading. Stdout is then drained to its end before wait, so
    // the child cannot hang on a full pipe; stderr is read only when the comparison fails.
    auto out = (*child)->take_stdout();
    ASSERT_TRUE(out);
    auto err = (*child)->take_stderr();
    ASSERT_TRUE(err);
    EXPECT_EQ(halvern_sys::read_to_end(out->get()).value_or("unreadable"), "sandboxed")
        << halvern_sys::read_to_end(err->get()).value_or("");
    const auto status = (*child)->wait();
    ASSERT_TRUE(status) << status.error().message();
    // The result is a raw wait status, not an exit code: on Linux and macOS, exit 5 arrives as 5 *
    // 256 = 1280, so it has to go through the macros.
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 5);
    // The child has already been reaped, so the system cannot report it again; the status has to
    // come from what the child object kept.
    EXPECT_EQ((*child)->try_wait().value(), status.value());
    // Read by the test process itself, which shows that the write reached the real directory and
    // not just the command's own view.
    EXPECT_EQ(halvern_sys::read_file(dir.join("out/note")).value_or(""), "sandboxed");
}

}  // namespace
