#include "halvern_core/native.hpp"

#include <gtest/gtest.h>

#include <string>

#include "halvern_macos/backend.hpp"

namespace {

using halvern::native::NativeSandboxError;
using halvern_macos::error::MacosBackendError;

TEST(NativeSandboxError, ShowsThePlatformOrTheBackendsOwnText) {
    const NativeSandboxError unavailable = NativeSandboxError::unavailable("windows-x86_64");
    EXPECT_EQ(unavailable.kind(), NativeSandboxError::Kind::Unavailable);
    EXPECT_EQ(unavailable.message(), "no native Halvern backend is available for windows-x86_64");
    EXPECT_EQ(unavailable.inner_as<MacosBackendError>(), nullptr);

    auto refused = halvern_macos::backend::MacosBackend::create(
        halvern_macos::config::MacosBackendConfig::with_seatbelt_executable(
            halvern_macos::config::MacosBackendConfig(), "/nonexistent/sandbox-exec")
            .value());
    ASSERT_FALSE(refused);
    const NativeSandboxError failed = NativeSandboxError::initialization(refused.error());
    EXPECT_EQ(failed.kind(), NativeSandboxError::Kind::Initialization);
    EXPECT_EQ(failed.message(),
              "native sandbox initialization failed: failed to inspect Seatbelt executable "
              "\"/nonexistent/sandbox-exec\": No such file or directory (os error 2)");
    ASSERT_NE(failed.inner_as<MacosBackendError>(), nullptr);
    EXPECT_EQ(failed.inner_as<MacosBackendError>()->kind(),
              MacosBackendError::Kind::SeatbeltExecutable);
    EXPECT_EQ(failed.inner_as<std::string>(), nullptr);
    const NativeSandboxError copied = failed;  // shares the immutable inner error
    EXPECT_EQ(copied.message(), failed.message());
}

}  // namespace
