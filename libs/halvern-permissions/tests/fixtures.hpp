/*
 * Builds valid capabilities and requests for the permission tests, plus a clock with a settable
 * time. The small helpers unwrap the checked factories with value(), so a refused input throws
 * instead of returning an error; tests of refusals call the factories directly.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "halvern_permissions/clock.hpp"
#include "halvern_permissions/model.hpp"

namespace halvern_permissions::testing {

// Both digests are 64 lowercase hexadecimal digits, the form PermissionRequest::create accepts.
inline constexpr const char* manifest_digest =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr const char* config_digest =
    "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

inline FilesystemCapability fs(FilesystemOperation operation, std::string path) {
    return FilesystemCapability::create(operation, std::move(path)).value();
}
inline NetworkCapability net(std::string endpoint) {
    return NetworkCapability::create(std::move(endpoint)).value();
}
inline ProcessCapability program(std::string path) {
    return ProcessCapability::create(std::move(path)).value();
}

// The request of the canonical example: a project directory read and written, /usr/bin
// mappable, one child process.
inline PermissionSet example_capabilities() {
    // Added in the reverse of the canonical filesystem order, so the example text matches only if
    // the set sorts its entries.
    return PermissionSet()
        .with_filesystem(fs(FilesystemOperation::MapExecutable, "/usr/bin"))
        .with_filesystem(fs(FilesystemOperation::Write, "/Users/dev/project/out"))
        .with_filesystem(fs(FilesystemOperation::Read, "/Users/dev/project"))
        .with_child_process(program("/usr/bin/make"));
}

// Tests vary one argument and keep the rest, so a differing digest can be traced to that argument.
inline PermissionRequest request_with(PermissionSet capabilities,
                                      PlatformId platform = PlatformId::Macos,
                                      std::string tool_id = "halvern-python") {
    return PermissionRequest::create(std::move(tool_id), "0.6.0", manifest_digest, config_digest,
                                     platform, "x86_64", std::move(capabilities))
        .value();
}

inline PermissionRequest example_request() {
    return request_with(example_capabilities());
}

// A clock that reads whatever second the test sets.
struct FixedClock final : UnixClock {
    explicit FixedClock(std::uint64_t at) : seconds(at) {}
    std::uint64_t now_seconds() const override { return seconds; }
    // Public and not const, so a test can move the time after construction.
    std::uint64_t seconds;
};

}  // namespace halvern_permissions::testing
