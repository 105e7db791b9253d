// Tests of the helper error texts.
#include "halvern_macos/process/launchd/error.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using halvern_macos::process::launchd::LaunchError;
using halvern_macos::process::launchd::Operation;
using halvern_macos::process::protocol::ProtocolError;
using halvern_macos::process::protocol::Stage;
using halvern_macos::process::transport::FieldError;
using halvern_macos::process::transport::FieldKind;
using halvern_sys::IoError;
using halvern_sys::IoErrorKind;

// Pairs errors built by the LaunchError factories with their whole message, so a change in
// wording, quoting or operation name fails here.
TEST(LaunchError, Texts) {
    // The launchctl cases pass raw wait statuses, in which the exit code sits in the second byte:
    // `5 << 8` is 1280 and reads as exit status 5, while a bare SIGKILL (9) in the low bits reads
    // as death by that signal. An IoError made from a kind has no number to show, so only the one
    // made from EMFILE ends in "(os error 24)". The quote in the helper path must come out
    // escaped, and a remote error prints its optional native code as Some(2) or None.
    const std::pair<LaunchError, const char*> cases[] = {
        {LaunchError::io(Operation::Transport, IoError::from_kind(IoErrorKind::TimedOut)),
         "macOS helper Transport failed: timed out"},
        {LaunchError::io(Operation::StandardStreams, IoError::from_os(EMFILE)),
         "macOS helper StandardStreams failed: Too many open files (os error 24)"},
        {LaunchError::launchctl(Operation::Bootstrap, 5 << 8),
         "launchctl Bootstrap failed: exit status: 5"},
        {LaunchError::launchctl(Operation::Bootout, SIGKILL),
         "launchctl Bootout failed: signal: 9 (SIGKILL)"},
        {LaunchError::timeout(Operation::Cleanup), "macOS helper Cleanup exceeded its deadline"},
        {LaunchError::helper_path("/opt/h\"x"),
         "helper executable path is not a UTF-8 regular absolute file: \"/opt/h\\\"x\""},
        {LaunchError::unexpected_response(),
         "macOS helper returned a response incompatible with the current launch phase"},
        {LaunchError::remote(Stage::ProcessStart, 2, "exec failed"),
         "macOS helper failed at ProcessStart (native code Some(2)): exec failed"},
        {LaunchError::remote(Stage::Deadline, std::nullopt, "late"),
         "macOS helper failed at Deadline (native code None): late"},
        {LaunchError::recovery_owned(), "the macOS helper command is owned by recovery"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.message(), text);
    }
}

// Wrapping must neither hide nor repeat the inner error: message() is the text shown first, and
// cause_message() gives a further cause only where there is one to add.
TEST(LaunchError, TransparentVariantsShowTheInnerError) {
    // The expected version comes first and the received one second, so (1, 2) reads "version 2 is
    // incompatible with 1". Swapping the arguments would still compile.
    const auto protocol = LaunchError::protocol(ProtocolError::version(1, 2));
    EXPECT_EQ(protocol.message(), "helper protocol version 2 is incompatible with 1");
    // The message is already the protocol error's own text, so no separate cause is reported.
    EXPECT_EQ(protocol.cause_message(), std::nullopt);
    const auto storage =
        LaunchError::storage(halvern_macos::process::launchd::storage::StorageError::io(
            "/tmp/x", IoError::from_os(ENOENT)));
    EXPECT_EQ(storage.message(),
              "macOS helper storage operation failed for \"/tmp/x\": No such file or directory (os "
              "error 2)");
    // The cause is the bare I/O error, without the path and operation that message() puts before
    // it.
    EXPECT_EQ(storage.cause_message(), "No such file or directory (os error 2)");
    const auto network = halvern_macos::error::MacosNetworkError::external_ownership();
    const auto gateway = LaunchError::gateway(network);
    EXPECT_EQ(gateway.message(), network.message());
    // The concrete error stays reachable by its type after wrapping, so a caller can look into it
    // instead of comparing texts.
    EXPECT_NE(gateway.inner<halvern_macos::error::MacosNetworkError>(), nullptr);
    const auto io = LaunchError::io(Operation::Identity, IoError::from_kind(IoErrorKind::NotFound));
    EXPECT_EQ(io.cause_message(), "entity not found");
}

TEST(FieldError, Texts) {
    EXPECT_EQ(FieldError::missing("version").message(),
              "helper message is missing field \"version\"");
    EXPECT_EQ(FieldError::wrong_type("version", FieldKind::UnsignedInteger).message(),
              "helper message field \"version\" must be UnsignedInteger");
    EXPECT_EQ(FieldError::wrong_type("payload", FieldKind::Data).message(),
              "helper message field \"payload\" must be Data");
    // The size comes before the limit: 8388609 is one byte more than 8388608 (8 * 1024 * 1024).
    EXPECT_EQ(FieldError::too_large("payload", 8388609, 8388608).message(),
              "helper message field \"payload\" has 8388609 bytes, exceeding 8388608");
    EXPECT_EQ(FieldError::invalid_data_pointer("payload", 12).message(),
              "helper message field \"payload\" has a null data pointer for 12 bytes");
    // LaunchError::field adds no prefix; the text equals that of the bare FieldError checked at
    // the top of this test.
    EXPECT_EQ(LaunchError::field(FieldError::missing("payload")).message(),
              "helper message is missing field \"payload\"");
}

}  // namespace
