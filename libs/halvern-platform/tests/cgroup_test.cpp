/*
 * Feeds literal mountinfo, membership and event text to the cgroup parsers, so those tests give
 * the same answer on any machine, and then tries the kill path on a real cgroup. That last test
 * makes a scratch cgroup, moves a paused child into it and reads the populated state before and
 * after the kill. Where no scratch cgroup can be made it skips, or fails if the environment
 * requires it to run.
 */
#include "halvern_platform/cgroup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "halvern_platform_testing/scratch_cgroup.hpp"
#include "halvern_platform_testing/system_requirement.hpp"

namespace {

using halvern_platform::Cgroup2Mount;

TEST(Cgroup2Mount, FoundInAHybridLayout) {
    // Only the third line has the type cgroup2 after the dash; the tmpfs and the v1 controller
    // mounted above it must be passed over.
    const char* mountinfo =
        "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
        "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
        "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime shared:9 - cgroup2 cgroup2 rw\n";
    const auto mount = halvern_platform::parse_cgroup2_mount(mountinfo);
    ASSERT_TRUE(mount);
    EXPECT_EQ(mount->mount_point, "/sys/fs/cgroup/unified");
    EXPECT_EQ(mount->root, "/");
}

TEST(Cgroup2Mount, PrefersTheWholeHierarchyAndDecodesEscapes) {
    // The first line shows just the subtree /sub, so the second is chosen although it comes later.
    // Its \040 has to come back as a space.
    const char* mountinfo =
        "50 1 0:40 /sub /mnt/part rw - cgroup2 cgroup2 rw\n"
        "51 1 0:40 / /mnt/with\\040space rw - cgroup2 cgroup2 rw\n";
    const auto mount = halvern_platform::parse_cgroup2_mount(mountinfo);
    ASSERT_TRUE(mount);
    EXPECT_EQ(mount->mount_point, "/mnt/with space");
    EXPECT_FALSE(halvern_platform::parse_cgroup2_mount(
        "32 31 0:29 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"));
}

TEST(Cgroup2Membership, ReadsTheUnifiedLine) {
    EXPECT_EQ(halvern_platform::parse_cgroup2_membership("4:memory:/a\n0::/x/y\n"), "/x/y");
    EXPECT_EQ(halvern_platform::parse_cgroup2_membership("0::/\n"), "/");
    EXPECT_FALSE(halvern_platform::parse_cgroup2_membership("4:memory:/a\n"));
    // The kernel adds this suffix to the path of a removed cgroup, which no longer has a
    // directory, so the line counts as no membership.
    EXPECT_FALSE(halvern_platform::parse_cgroup2_membership("0::/gone (deleted)\n"));
}

TEST(CgroupDirectory, MapsPathsThroughTheMountRoot) {
    const Cgroup2Mount whole{"/sys/fs/cgroup/unified", "/"};
    EXPECT_EQ(halvern_platform::cgroup_directory(whole, "/"), "/sys/fs/cgroup/unified");
    EXPECT_EQ(halvern_platform::cgroup_directory(whole, "/a/b"), "/sys/fs/cgroup/unified/a/b");
    // A path that climbs with .. gives no directory, since this one would resolve outside the
    // mount point.
    EXPECT_FALSE(halvern_platform::cgroup_directory(whole, "/a/../../etc"));

    // This mount shows /sub at /mnt, so the root is cut off the front and /sub/x becomes /mnt/x.
    // The match has to end at a path component: /subway shares the first four characters but lies
    // outside the mount.
    const Cgroup2Mount part{"/mnt", "/sub"};
    EXPECT_EQ(halvern_platform::cgroup_directory(part, "/sub"), "/mnt");
    EXPECT_EQ(halvern_platform::cgroup_directory(part, "/sub/x"), "/mnt/x");
    EXPECT_FALSE(halvern_platform::cgroup_directory(part, "/subway"));
    EXPECT_FALSE(halvern_platform::cgroup_directory(part, "/other"));
}

TEST(CgroupEvents, PopulatedLine) {
    EXPECT_EQ(halvern_platform::parse_populated("populated 1\nfrozen 0\n"), true);
    EXPECT_EQ(halvern_platform::parse_populated("frozen 0\npopulated 0\n"), false);
    // A missing line is kept apart from "populated 0", so a caller can tell unknown from empty.
    EXPECT_EQ(halvern_platform::parse_populated("frozen 0\n"), std::nullopt);
}

TEST(CgroupEvents, JobPathsAreFixed) {
    EXPECT_EQ(halvern_platform::job_cgroup_path(501, "org.x.a"),
              "/halvern-launchd/user-501/org.x.a");
}

TEST(CgroupKill, EmptiesAScratchCgroup) {
    std::string skip;
    auto cgroup = halvern_platform_testing::ScratchCgroup::create(
        halvern_platform_testing::unique_name("/halvern-test-platform"), skip);
    if (!cgroup) {
        HALVERN_SKIP_WITHOUT_SYSTEM(skip);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_EQ(cgroup->move_in(child), 0);
    halvern_sys::UniqueFd directory(
        ::open(cgroup->directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory);
    EXPECT_EQ(halvern_platform::read_populated(directory.get()), true);
    EXPECT_EQ(halvern_platform::write_cgroup_kill(directory.get()), 0);
    int status = 0;
    // The kill does not wait for its victims, so the child is reaped first; reading the populated
    // state straight away could still find it there.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(halvern_platform::read_populated(directory.get()), false);
}

}  // namespace
