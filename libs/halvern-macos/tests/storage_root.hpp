#pragma once

// The storage root a test's launches use: the one a host with this process's TMPDIR makes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "halvern_macos/process/launchd/storage.hpp"

namespace halvern_macos_testing {

inline std::string storage_root() {
    namespace storage = halvern_macos::process::launchd::storage;
    const char* tmpdir = std::getenv("TMPDIR");
    auto temporary = storage::temporary_directory(
        tmpdir == nullptr ? std::nullopt : std::optional<std::string_view>(tmpdir));
    EXPECT_TRUE(temporary) << temporary.error().message();
    auto root = storage::prepare_root(temporary ? *temporary : std::string("/tmp"));
    EXPECT_TRUE(root) << root.error().message();
    return root.value_or("/nonexistent");
}

}  // namespace halvern_macos_testing
