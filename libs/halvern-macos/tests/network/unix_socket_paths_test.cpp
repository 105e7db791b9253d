// Tests of the allowed pathname socket set.
#include "network/unix_socket_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "halvern_sys_testing/temporary_directory.hpp"

namespace {

using halvern_macos::network::UnixSocketPathSet;
using Paths = std::vector<std::string>;

// Adds five spellings of three sockets to one path set and expects three canonical paths in sorted
// order.
TEST(UnixSocketPaths, ResolveLinksKeepMissingPathsDeduplicateAndSort) {
    const halvern_sys::testing::TemporaryDirectory dir;
    const std::string target = dir.path() + "/target.sock";
    const std::string link = dir.path() + "/link.sock";
    std::ofstream(target) << "";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

    UnixSocketPathSet set;
    // This file does not exist, yet its trailing slash must still be removed so that it merges
    // with the plain spelling added last.
    set.add(dir.path() + "/z.sock/");
    set.add(link);
    set.add(dir.path() + "//./a.sock");
    set.add(target);
    set.add(dir.path() + "/z.sock");
    EXPECT_EQ(std::move(set).finish(),
              (Paths{dir.path() + "/a.sock", target, dir.path() + "/z.sock"}));
}

}  // namespace
