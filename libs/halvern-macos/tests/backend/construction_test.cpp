// Building the backend: the checks of the Seatbelt executable in their order, the signalling
// probe, the fixed capability set and a fresh identity for every backend.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/steps.hpp"
#include "halvern_macos/backend/backend.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"

namespace {

using halvern_backend_api::model::all_backend_capabilities;
using halvern_backend_api::model::BackendCapability;
using halvern_macos::backend::BackendSteps;
using halvern_macos::backend::MacosBackend;
using halvern_macos::config::MacosBackendConfig;
using halvern_macos::error::MacosBackendError;
using halvern_sys::testing::TemporaryDirectory;
using Kind = MacosBackendError::Kind;

// value() throws when the builder refuses, so callers must pass an absolute path. Whether a file
// is there is left to the backend's creation.
MacosBackendConfig with_seatbelt(const std::string& path) {
    return MacosBackendConfig::with_seatbelt_executable(MacosBackendConfig(), path).value();
}

// Lays out one good executable and two bad ones: a link to the good one and a directory. Because
// the link's target would pass, a refusal of "linked" can only come from its being a link.
class BackendConstruction : public ::testing::Test {
  protected:
    BackendConstruction() {
        std::ofstream(seatbelt()) << "#!/bin/sh\n";
        std::filesystem::create_symlink(seatbelt(), dir.join("linked"));
        std::filesystem::create_directory(dir.join("directory"));
    }

    // Also called in the constructor's body, where the directory already exists because members
    // are built before the body runs.
    std::string seatbelt() const { return dir.join("sandbox-exec"); }

    TemporaryDirectory dir;
};

// The path itself has to be inspected, as a check that followed links would find the regular file
// behind "linked" and accept it. A path that cannot be inspected at all is a third kind, which
// carries the system's error.
TEST_F(BackendConstruction, ChecksTheSeatbeltExecutableWithoutFollowingALink) {
    const struct {
        std::string path;
        Kind kind;
        std::string message;
    } cases[] = {
        {dir.join("linked"), Kind::SeatbeltExecutableSymlink,
         "Seatbelt executable must not be a symbolic link: \"" + dir.join("linked") + "\""},
        {dir.join("directory"), Kind::SeatbeltExecutableNotRegular,
         "Seatbelt executable is not a regular file: \"" + dir.join("directory") + "\""},
        {dir.join("missing"), Kind::SeatbeltExecutable,
         "failed to inspect Seatbelt executable \"" + dir.join("missing") +
             "\": No such file or directory (os error 2)"},
        {"/usr/bin/sandbox-exec-not-here", Kind::SeatbeltExecutable,
         "failed to inspect Seatbelt executable \"/usr/bin/sandbox-exec-not-here\": No such file "
         "or directory (os error 2)"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.path);
        auto refused = MacosBackend::create(with_seatbelt(each.path));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), each.kind);
        EXPECT_EQ(refused.error().message(), each.message);
        // The message quotes the path, while path() gives it back as it was passed.
        EXPECT_EQ(refused.error().path(), each.path);
    }
    // Looks below the message for the missing file: the cause is the system's text alone, and the
    // inner IoError still holds ENOENT for callers that decide by code.
    auto missing = MacosBackend::create(with_seatbelt(dir.join("missing")));
    EXPECT_EQ(missing.error().cause_message(), "No such file or directory (os error 2)");
    EXPECT_EQ(missing.error().inner<halvern_sys::IoError>()->os_code(), ENOENT);
}

TEST_F(BackendConstruction, TheSeatbeltChecksComeBeforeTheSignallingProbe) {
    // The false reports versioned signalling as unavailable. With a bad executable and no
    // signalling together, the link error must win, which fixes the order of the two checks.
    auto symlinked = BackendSteps::create(with_seatbelt(dir.join("linked")), false);
    EXPECT_EQ(symlinked.error().kind(), Kind::SeatbeltExecutableSymlink);

    // With a good executable the same false is what stops the creation.
    auto unavailable = BackendSteps::create(with_seatbelt(seatbelt()), false);
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().kind(), Kind::VersionedProcessSignallingUnavailable);
    EXPECT_EQ(unavailable.error().message(),
              "macOS does not provide proc_signal_with_audittoken for generation-bound process "
              "cleanup");
    // The probe gives only yes or no, so there is no system error to name as the cause.
    EXPECT_FALSE(unavailable.error().cause_message());
}

// Capabilities follow from the settings and compare equal, but the identity belongs to one
// instance. That lets a request prepared by one backend be told from one prepared by another with
// the same settings.
TEST_F(BackendConstruction, EqualSettingsGiveEqualCapabilitiesAndDistinctIdentities) {
    auto first = MacosBackend::create(with_seatbelt(seatbelt()));
    auto second = MacosBackend::create(with_seatbelt(seatbelt()));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(second);
    EXPECT_EQ(first->capabilities(), second->capabilities());
    EXPECT_EQ(first->capabilities(), first->capabilities());
    EXPECT_FALSE(first->identity() == second->identity());
    EXPECT_TRUE(first->identity() == first->identity());
    EXPECT_EQ(first->config().seatbelt_executable(), seatbelt());

    // Only the exceptions are listed. A capability added to the model is expected to be supported
    // until it is named here, so it cannot be overlooked.
    const std::vector<BackendCapability> unsupported = {
        BackendCapability::FilesystemExternal, BackendCapability::NetworkExternal,
        BackendCapability::NetworkLocalIpcDenyRules,
        BackendCapability::NetworkWindowsNamedPipeRules};
    const auto capabilities = first->capabilities();
    for (BackendCapability capability : all_backend_capabilities()) {
        // Not being found in the list means the capability must be supported.
        const bool expected =
            std::find(unsupported.begin(), unsupported.end(), capability) == unsupported.end();
        EXPECT_EQ(capabilities.supports(capability), expected)
            << halvern_backend_api::model::debug_name(capability);
    }
    // Pins the size as well as the content: 35 supported and the four above make 39 in all.
    EXPECT_EQ(capabilities.members().size(), 35U);
}

TEST_F(BackendConstruction, OneBackendServesManyThreadsAtOnce) {
    // The backend is const and shared by all the threads, with no lock around the calls.
    const auto backend = MacosBackend::create(with_seatbelt(seatbelt())).value();
    const auto expected = backend.capabilities();
    std::vector<std::thread> readers;
    // Each thread writes only its own element, and the vector has its full size before the first
    // thread starts, so the counts need no lock.
    std::vector<int> agreed(8, 0);
    for (std::size_t i = 0; i < agreed.size(); ++i) {
        readers.emplace_back([&, i] {
            for (int round = 0; round < 200; ++round) {
                // Adds 1 when both comparisons hold and 0 otherwise, so a single disagreement
                // leaves the count below 200.
                agreed[i] +=
                    backend.capabilities() == expected && backend.identity() == backend.identity();
            }
        });
    }
    // The counts may be read only after the joins, which make the threads' writes visible here.
    for (auto& reader : readers) {
        reader.join();
    }
    for (int count : agreed) {
        EXPECT_EQ(count, 200);
    }
}

// Pins the text of each kind listed, with its cause. Kinds made from an IoError end in the
// system's text and repeat it as the cause; kinds made with of() have none.
TEST(MacosBackendError, EveryKindHasItsText) {
    const halvern_sys::IoError io = halvern_sys::IoError::from_os(EPIPE);
    const std::string io_text = "Broken pipe (os error 32)";
    // Two rows sit at the edge of their types. 2 to the power of 100 milliseconds does not fit 64
    // bits and must still be printed in full, as 1267650600228229401496703205376. 4294967295 is
    // the largest unsigned 32-bit value and lies beyond a signed 32-bit pid_t, which ends at
    // 2147483647.
    const struct {
        MacosBackendError error;
        Kind kind;
        std::string message;
        // Empty where the error stands on its own. The environment row shows that a cause need not
        // be a system error: there it is the command error's text.
        std::optional<std::string> cause;
    } cases[] = {
        {MacosBackendError::with_io(Kind::ProcessStart, io), Kind::ProcessStart,
         "failed to start macOS Seatbelt process: " + io_text, io_text},
        {MacosBackendError::with_io(Kind::ParentDeathChannel, io), Kind::ParentDeathChannel,
         "failed to create macOS sandbox parent-death channel: " + io_text, io_text},
        {MacosBackendError::with_io(Kind::ProcessWait, io), Kind::ProcessWait,
         "failed to wait for macOS sandbox boundary: " + io_text, io_text},
        {MacosBackendError::of(Kind::BoundaryOwnedByRecovery), Kind::BoundaryOwnedByRecovery,
         "macOS sandbox boundary is owned by its recovery owner", std::nullopt},
        {MacosBackendError::of(Kind::ProcessTimedOut), Kind::ProcessTimedOut,
         "the macOS sandboxed command exceeded its prepared timeout", std::nullopt},
        {MacosBackendError::with_io(Kind::TimeoutWatchdogSetup, io), Kind::TimeoutWatchdogSetup,
         "failed to start macOS command-timeout watchdog: " + io_text, io_text},
        {MacosBackendError::of(Kind::TimeoutWatchdogPanicked), Kind::TimeoutWatchdogPanicked,
         "macOS command-timeout watchdog panicked", std::nullopt},
        {MacosBackendError::of(Kind::TimeoutWatchdogLockPoisoned),
         Kind::TimeoutWatchdogLockPoisoned,
         "macOS command-timeout watchdog synchronization is poisoned", std::nullopt},
        {MacosBackendError::timeout_out_of_range(halvern_macos::error::uint128(1) << 100),
         Kind::TimeoutOutOfRange,
         "macOS sandbox timeout cannot be represented by a native deadline: "
         "1267650600228229401496703205376 ms",
         std::nullopt},
        {MacosBackendError::of(Kind::BoundaryTerminationUnconfirmed),
         Kind::BoundaryTerminationUnconfirmed,
         "could not confirm termination of the complete macOS sandbox process group", std::nullopt},
        {MacosBackendError::with_io(Kind::ProcessGroup, io), Kind::ProcessGroup,
         "macOS sandbox process-group operation failed: " + io_text, io_text},
        {MacosBackendError::process_group_pid_out_of_range(4294967295U),
         Kind::ProcessGroupPidOutOfRange,
         "macOS sandbox process ID 4294967295 is outside the native pid_t range", std::nullopt},
        {MacosBackendError::of(Kind::ProcessGroupIdInvalid), Kind::ProcessGroupIdInvalid,
         "macOS sandbox returned an invalid zero process-group ID", std::nullopt},
        {MacosBackendError::environment_preparation(halvern_command::error::CommandError::of(
             halvern_command::error::CommandError::Kind::EnvironmentNameContainsEquals)),
         Kind::EnvironmentPreparation,
         "failed to prepare the macOS command environment: environment variable name must not "
         "contain '='",
         "environment variable name must not contain '='"},
        {MacosBackendError::unsupported_capability(BackendCapability::NetworkExternal),
         Kind::UnsupportedCapability,
         "macOS backend cannot safely lower requested capability: external network enforcement",
         std::nullopt},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.message);
        EXPECT_EQ(each.error.kind(), each.kind);
        EXPECT_EQ(each.error.message(), each.message);
        EXPECT_EQ(each.error.cause_message(), each.cause);
    }
}

// These kinds add no words of their own: the message is the inner error's. The cause is likewise
// the inner error's cause, so a caller who prints message and cause does not see one text twice.
TEST(MacosBackendError, WrappingKindsShowTheInnerTextAndItsCause) {
    using halvern_macos::error::MacosNetworkError;
    using halvern_macos::error::SeatbeltProfileError;
    // Three levels deep: the IoError inside a network error inside the backend's error. The
    // message is the network error's, and the cause is the IoError's text.
    const auto listener = MacosBackendError::network(
        MacosNetworkError::listener(halvern_sys::IoError::from_os(EPERM)));
    EXPECT_EQ(listener.kind(), Kind::Network);
    EXPECT_EQ(listener.message(),
              "failed to bind the per-instance macOS gateway ingress: Operation not permitted (os "
              "error 1)");
    EXPECT_EQ(listener.cause_message(), "Operation not permitted (os error 1)");

    const auto profile = MacosBackendError::seatbelt_profile(
        SeatbeltProfileError::path_metadata("/w", halvern_sys::IoError::from_os(EACCES)));
    // Compared with the inner error's own message, so the wording of profile errors can change
    // without touching this test.
    EXPECT_EQ(profile.message(), profile.inner<SeatbeltProfileError>()->message());
    EXPECT_EQ(profile.cause_message(), "Permission denied (os error 13)");

    const auto contract =
        MacosBackendError::contract(halvern_backend_api::model::BackendContractError::of(
            halvern_backend_api::model::BackendContractError::Kind::BackendIdentityMismatch));
    EXPECT_EQ(contract.kind(), Kind::Contract);
    EXPECT_EQ(contract.message(),
              "prepared backend request belongs to a different backend instance");
    // The contract error has nothing below it, and the wrapper does not offer the contract error
    // itself as the cause.
    EXPECT_FALSE(contract.cause_message());

    const auto helper =
        MacosBackendError::helper(halvern_macos::process::launchd::LaunchError::helper_path("x"));
    EXPECT_EQ(helper.kind(), Kind::Helper);
    // As with the profile, only the passing on of the inner text is checked, whatever its wording.
    EXPECT_EQ(helper.message(),
              helper.inner<halvern_macos::process::launchd::LaunchError>()->message());
}

}  // namespace
