// Tests of the private storage directory against a scratch directory.
#include "halvern_macos/process/launchd/storage.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "halvern_platform_testing/system_requirement.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"
#include "halvern_text/quote.hpp"

namespace {

using halvern_macos::process::launchd::storage::Directory;
using halvern_macos::process::launchd::storage::StorageError;

bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

void make_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

// A launch directory "store" (mode 0700) holding both entries, inside a scratch directory that
// is removed whatever the test leaves.
class StorageFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        scratch = scratch_directory.path();
        store = scratch + "/store";
        plist = store + "/helper.plist";
        log = store + "/helper.log";
        ASSERT_EQ(::mkdir(store.c_str(), 0700), 0);
        make_file(plist);
        make_file(log);
    }

    std::string capture_error() {
        auto captured = Directory::capture(store);
        return captured ? std::string("captured") : captured.error().message();
    }

    static std::string replaced(const std::string& path) {
        return "macOS helper storage entry was replaced: " + halvern_text::quote(path);
    }

    const halvern_sys::testing::TemporaryDirectory scratch_directory;
    std::string scratch, store, plist, log;
};

TEST_F(StorageFixture, CaptureAndCleanupRemoveEverything) {
    auto directory = Directory::capture(store);
    ASSERT_TRUE(directory) << directory.error().message();
    EXPECT_EQ(directory->name(), "store");
    ASSERT_EQ(directory->entries().size(), 2U);
    EXPECT_EQ(directory->entries()[0].name, "helper.plist");
    EXPECT_EQ(directory->entries()[1].name, "helper.log");
    EXPECT_TRUE(directory->cleanup());
    EXPECT_FALSE(exists(store));
    // The second cleanup finds nothing to do.
    EXPECT_TRUE(directory->cleanup());
}

TEST_F(StorageFixture, RefusesADirectoryOthersCanReach) {
    ASSERT_EQ(::chmod(store.c_str(), 0750), 0);
    EXPECT_EQ(capture_error(), "macOS helper storage is not a private owner directory: " +
                                   halvern_text::quote(store));
}

TEST_F(StorageFixture, RefusesADirectoryOfAnotherOwner) {
    if (::geteuid() != 0) {
        HALVERN_SKIP_WITHOUT_SYSTEM("giving the directory another owner needs root");
    }
    ASSERT_EQ(::chown(store.c_str(), 4242, 4242), 0);
    EXPECT_EQ(capture_error(), "macOS helper storage is not a private owner directory: " +
                                   halvern_text::quote(store));
}

TEST_F(StorageFixture, RefusesAReplacedLog) {
    // A second hard link.
    ASSERT_EQ(::link(log.c_str(), (scratch + "/other").c_str()), 0);
    EXPECT_EQ(capture_error(), replaced(log));
    ASSERT_EQ(::unlink(log.c_str()), 0);
    // A directory.
    ASSERT_EQ(::mkdir(log.c_str(), 0700), 0);
    EXPECT_EQ(capture_error(), replaced(log));
    ASSERT_EQ(::rmdir(log.c_str()), 0);
    // A symbolic link to a regular file.
    ASSERT_EQ(::symlink((scratch + "/other").c_str(), log.c_str()), 0);
    EXPECT_EQ(capture_error(), replaced(log));
    ASSERT_EQ(::unlink(log.c_str()), 0);
    // Missing altogether: an I/O failure naming the log.
    EXPECT_EQ(capture_error(), "macOS helper storage operation failed for " +
                                   halvern_text::quote(log) +
                                   ": No such file or directory (os error 2)");
}

TEST(Storage, RefusesPathsWithoutAUsableLastComponent) {
    for (const char* path : {"relative/store", "/", "/tmp/..", ""}) {
        const auto captured = Directory::capture(path);
        ASSERT_FALSE(captured) << path;
        EXPECT_EQ(captured.error().kind(), StorageError::Kind::InvalidPath);
    }
    const std::string with_nul("/tmp/a\0b", 8);
    const auto captured = Directory::capture(with_nul);
    ASSERT_FALSE(captured);
    EXPECT_EQ(captured.error().message(), "macOS helper storage path is invalid: \"/tmp/a\\0b\"");
}

TEST_F(StorageFixture, CleanupAfterTheDirectoryMovedRemovesNothing) {
    auto directory = Directory::capture(store);
    ASSERT_TRUE(directory);
    const auto moved = scratch + "/moved";
    ASSERT_EQ(::rename(store.c_str(), moved.c_str()), 0);
    EXPECT_TRUE(directory->cleanup());
    EXPECT_TRUE(exists(moved + "/helper.plist"));
    EXPECT_TRUE(exists(moved + "/helper.log"));
}

TEST_F(StorageFixture, CleanupLeavesAReplacedLogAndItsDirectory) {
    auto directory = Directory::capture(store);
    ASSERT_TRUE(directory);
    ASSERT_EQ(::unlink(log.c_str()), 0);
    make_file(log);
    const auto cleaned = directory->cleanup();
    ASSERT_FALSE(cleaned);
    EXPECT_EQ(cleaned.error().message(), replaced(log));
    EXPECT_FALSE(exists(plist));
    EXPECT_TRUE(exists(log));
    EXPECT_TRUE(exists(store));
}

TEST_F(StorageFixture, CleanupAfterThePlistVanished) {
    auto directory = Directory::capture(store);
    ASSERT_TRUE(directory);
    ASSERT_EQ(::unlink(plist.c_str()), 0);
    EXPECT_TRUE(directory->cleanup());
    EXPECT_FALSE(exists(store));
}

}  // namespace

namespace {

using halvern_macos::process::launchd::storage::prepare_root;
using halvern_macos::process::launchd::storage::temporary_directory;

TEST(StorageRoot, TemporaryDirectoryIsTmpdirWhenSetElseTmp) {
    EXPECT_EQ(temporary_directory(std::nullopt).value(), "/tmp");
    EXPECT_EQ(temporary_directory("/var/t").value(), "/var/t");
    // A set value is meant: never replaced by a default, and refused naming it when unusable.
    for (const std::string_view unusable :
         {std::string_view(""), std::string_view("relative"), std::string_view("/with\0nul", 9),
          std::string_view("/not-utf8-\xff")}) {
        const auto refused = temporary_directory(unusable);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(),
                  "macOS helper storage path is invalid: " + halvern_text::quote(unusable));
    }
}

TEST(StorageRoot, IsMadePrivateOnceAndFoundAgain) {
    const halvern_sys::testing::TemporaryDirectory scratch;
    const auto made = prepare_root(scratch.path());
    ASSERT_TRUE(made) << made.error().message();
    const std::string expected = std::filesystem::canonical(scratch.path()).string() +
                                 "/halvern-macos-storage-" + std::to_string(::geteuid());
    EXPECT_EQ(*made, expected);
    struct stat status {};
    ASSERT_EQ(::lstat(made->c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(prepare_root(scratch.path() + "/").value(), expected);
}

TEST(StorageRoot, ThroughALinkedTemporaryDirectoryTheCanonicalPathIsGiven) {
    const halvern_sys::testing::TemporaryDirectory scratch;
    const std::string real = scratch.path() + "/real";
    ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(real.c_str(), (scratch.path() + "/link").c_str()), 0);
    EXPECT_EQ(prepare_root(scratch.path() + "/link").value(),
              std::filesystem::canonical(real).string() + "/halvern-macos-storage-" +
                  std::to_string(::geteuid()));
    // A canonical path that is not UTF-8 is refused as such a TMPDIR is.
    const std::string not_utf8 = scratch.path() + "/real-\xff";
    ASSERT_EQ(::mkdir(not_utf8.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(not_utf8.c_str(), (scratch.path() + "/other-link").c_str()), 0);
    const auto refused = prepare_root(scratch.path() + "/other-link");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "macOS helper storage path is invalid: " +
                  halvern_text::quote(std::filesystem::canonical(not_utf8).string() +
                                      "/halvern-macos-storage-" + std::to_string(::geteuid())));
}

// A root below which a launch's directory and files would not fit in a path is refused before
// anything is made there: the launch could neither name them to the launcher nor remove them.
TEST(StorageRoot, RefusesARootWithoutRoomForALaunchsPaths) {
    const halvern_sys::testing::TemporaryDirectory scratch;
    const std::string base = std::filesystem::canonical(scratch.path()).string();
    const std::string root_name = "/halvern-macos-storage-" + std::to_string(::geteuid());
    // A temporary directory whose storage root leaves `room` bytes for a launch's paths.
    const auto temporary_with_room = [&](std::size_t room, const std::string& tag) {
        std::string path = base + "/" + tag;
        const std::size_t wanted = PATH_MAX - 1 - room - root_name.size();
        while (path.size() < wanted) {
            path += "/" + std::string(std::min<std::size_t>(200, wanted - path.size() - 1), 'd');
        }
        std::filesystem::create_directories(path);
        EXPECT_EQ(path.size() + root_name.size() + room, PATH_MAX - 1u);
        return path;
    };
    using halvern_macos::process::launchd::storage::longest_launch_path_below_root;
    const std::string fits = temporary_with_room(longest_launch_path_below_root, "a");
    EXPECT_EQ(prepare_root(fits).value(), fits + root_name);
    const std::string too_long = temporary_with_room(longest_launch_path_below_root - 1, "b");
    const auto refused = prepare_root(too_long);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "macOS helper storage path is invalid: " + halvern_text::quote(too_long + root_name));
}

// Whatever is already there under the root's name must be the private directory itself: a link
// would move every launch's storage to wherever it points.
TEST(StorageRoot, RefusesWhatIsNotAPrivateRealDirectory) {
    const struct Case {
        const char* name;
        void (*make)(const std::string& root, const std::string& scratch);
    } cases[] = {
        {"a link to a private directory",
         [](const std::string& root, const std::string& scratch) {
             ASSERT_EQ(::mkdir((scratch + "/elsewhere").c_str(), 0700), 0);
             ASSERT_EQ(::symlink((scratch + "/elsewhere").c_str(), root.c_str()), 0);
         }},
        {"a directory others can enter",
         [](const std::string& root, const std::string&) {
             ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
             ASSERT_EQ(::chmod(root.c_str(), 0711), 0);
         }},
        {"a regular file", [](const std::string& root, const std::string&) { make_file(root); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const halvern_sys::testing::TemporaryDirectory scratch;
        const std::string root =
            scratch.path() + "/halvern-macos-storage-" + std::to_string(::geteuid());
        ASSERT_NO_FATAL_FAILURE(c.make(root, scratch.path()));
        const auto refused = prepare_root(scratch.path());
        ASSERT_FALSE(refused);
        EXPECT_EQ(
            refused.error().message(),
            "macOS helper storage is not a private owner directory: " + halvern_text::quote(root));
    }
}

TEST(StorageRoot, AMissingTemporaryDirectoryIsAnErrorNamingTheRoot) {
    const auto refused = prepare_root("/nonexistent-halvern-temporary");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), StorageError::Kind::Io);
    EXPECT_NE(refused.error().message().find("/nonexistent-halvern-temporary/"
                                             "halvern-macos-storage-"),
              std::string::npos)
        << refused.error().message();
}

}  // namespace

namespace {

// A teardown that removed the storage waits for the helper's watcher, the one process of a
// launch that lives outside the job's cgroup, so that nothing of the launch is left once it ends.
TEST_F(StorageFixture, WaitingForWatchersEndsOnlyOnceTheLastWatcherIsGone) {
    auto own = Directory::capture(store);
    ASSERT_TRUE(own) << own.error().message();
    int ready[2];
    int leaving[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(leaving, O_CLOEXEC | O_NONBLOCK), 0);
    const pid_t watcher = ::fork();
    ASSERT_GE(watcher, 0);
    if (watcher == 0) {
        // Its own capture, as the helper's: a lock the parent shared would outlive the watcher.
        const auto watched = Directory::capture(store);
        const bool held = watched && watched->hold_claim();
        (void)!::write(ready[1], held ? "y" : "n", 1);
        ::usleep(200 * 1000);
        // Said before the lock goes with the process's end.
        (void)!::write(leaving[1], "x", 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(leaving[1]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(held, 'y');
    ASSERT_TRUE(own->cleanup());
    own->wait_until_unwatched(std::chrono::seconds(30));
    // The watcher was ending (it had said so, and its lock was gone) before the wait returned;
    // the kernel releases the lock before the process can be reaped, so the word is the proof.
    char word = 0;
    EXPECT_EQ(::read(leaving[0], &word, 1), 1);
    ::close(leaving[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(watcher, &status, 0), watcher);
    // Without a watcher there is nothing to wait for.
    own->wait_until_unwatched(std::chrono::seconds(30));
}

}  // namespace

namespace {

using halvern_macos::process::launchd::storage::create_claimed_directory;
using halvern_macos::process::launchd::storage::sweep_root;

// A storage root with launch directories of every kind a sweep meets: it removes only the ones
// nobody claims, of the launch name pattern, private, whose job is released, and only their two
// entries; it follows no link and leaves the root.
TEST_F(StorageFixture, SweepRemovesOnlyUnclaimedLaunchDirectories) {
    const std::string root = scratch + "/root";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    const auto launch = [&](const std::string& name, std::initializer_list<const char*> entries,
                            mode_t mode = 0700) {
        const auto path = root + "/" + name;
        EXPECT_EQ(::mkdir(path.c_str(), mode), 0) << path;
        ::chmod(path.c_str(), mode);
        for (const char* entry : entries) {
            make_file(path + "/" + entry);
        }
        return path;
    };
    const auto claimed = launch("launch-Claim1", {"helper.plist", "helper.log"});
    const auto held = Directory::capture(claimed);
    ASSERT_TRUE(held && held->hold_claim());
    const auto dead = launch("launch-Dead01", {"helper.plist", "helper.log"});
    const auto before_launcher = launch("launch-Early1", {"helper.log"});
    const auto job_lives = launch("launch-Lives1", {"helper.plist", "helper.log"});
    const auto with_other = launch("launch-Other1", {"helper.plist", "helper.log", "other"});
    const auto shared = launch("launch-Shared", {"helper.plist"}, 0750);
    const auto unlike = launch("elsewhere-Abc123", {"helper.plist"});
    const auto too_long = launch("launch-Abcdefg", {"helper.plist"});
    // A link in the root to a directory elsewhere that looks like a dead launch's.
    const auto target = launch("../outside", {"helper.plist", "helper.log"});
    ASSERT_EQ(::symlink(target.c_str(), (root + "/launch-Link01").c_str()), 0);
    auto made = create_claimed_directory(root, "launch-Made01");
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(create_claimed_directory(root, "launch-Made01").error().os_code(), EEXIST);

    std::set<std::string> asked;
    const auto release = [&](const std::string& name) {
        asked.insert(name);
        return name != "launch-Lives1";
    };
    sweep_root(root, "launch-", 6, release);

    EXPECT_EQ(asked, (std::set<std::string>{"launch-Dead01", "launch-Early1", "launch-Lives1",
                                            "launch-Other1"}));
    EXPECT_TRUE(exists(root));
    for (const auto& kept :
         {claimed + "/helper.log", job_lives + "/helper.plist", with_other + "/other",
          shared + "/helper.plist", unlike + "/helper.plist", too_long + "/helper.plist",
          target + "/helper.plist", root + "/launch-Link01", root + "/launch-Made01"}) {
        EXPECT_TRUE(exists(kept)) << kept;
    }
    for (const auto& removed : {dead, before_launcher, with_other + "/helper.plist"}) {
        EXPECT_FALSE(exists(removed)) << removed;
    }

    // A claim ends with its last holder; a sweep waits for nobody while a directory is made.
    made->reset();
    const int maker = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(maker, LOCK_SH), 0);
    sweep_root(root, "launch-", 6, release);
    EXPECT_TRUE(exists(root + "/launch-Made01"));
    ::close(maker);
    sweep_root(root, "launch-", 6, release);
    EXPECT_FALSE(exists(root + "/launch-Made01"));
    EXPECT_TRUE(exists(claimed));
}

// A maker shares the root with other makers and waits out a sweep's moment, but another
// process that holds the root fails the launch with EWOULDBLOCK after a second, making nothing.
TEST_F(StorageFixture, AMakerWaitsASecondAtMostForTheRootsLock) {
    const std::string root = scratch + "/root";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    const auto holder = [&](int operation) {
        // A descriptor of its own: a lock of another open file, as another process's would be.
        const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_EQ(::flock(fd, operation), 0);
        return fd;
    };
    using Clock = std::chrono::steady_clock;

    const int other_maker = holder(LOCK_SH);
    EXPECT_TRUE(create_claimed_directory(root, "launch-Share1"));
    ::close(other_maker);

    const int held = holder(LOCK_EX);
    const auto started = Clock::now();
    const auto refused = create_claimed_directory(root, "launch-Held01");
    const auto waited = Clock::now() - started;
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_code(), EWOULDBLOCK);
    EXPECT_GE(waited, std::chrono::seconds(1));
    EXPECT_LT(waited, std::chrono::seconds(3));
    EXPECT_FALSE(exists(root + "/launch-Held01"));

    // Released within the second, as a sweep releases it: the maker goes on.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::close(held);
    });
    const auto made = create_claimed_directory(root, "launch-Later1");
    release.join();
    EXPECT_TRUE(made) << made.error().message();
    EXPECT_TRUE(exists(root + "/launch-Later1"));
}

}  // namespace
