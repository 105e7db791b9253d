// Tests of telling the file a Unix socket is bound to.
#include "socket_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "halvern_platform_testing/system_requirement.hpp"
#include "halvern_sys/unique_fd.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"

namespace {

using halvern_sandbox_exec::bound_by_launch;
using halvern_sandbox_exec::bound_file;
using halvern_sandbox_exec::names_file;
using halvern_sandbox_exec::note_launch_socket;
using halvern_sandbox_exec::reachable_by_root_only;
using halvern_sandbox_exec::shows_filesystem_device;
using halvern_sys::UniqueFd;

UniqueFd unix_socket() {
    return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

bool bind_to(int socket, const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The socket's own file is told apart from another socket's file of the same directory, and
// from a socket bound to no path.
TEST(SocketFiles, TellsTheFileASocketIsBoundTo) {
    halvern_sys::testing::TemporaryDirectory dir;
    const UniqueFd first = unix_socket();
    const UniqueFd second = unix_socket();
    const auto unbound = bound_file(first.get());
    ASSERT_TRUE(unbound) << unbound.error();
    EXPECT_FALSE(unbound->bound);
    ASSERT_TRUE(bind_to(first.get(), dir.join("first.sock")));
    ASSERT_TRUE(bind_to(second.get(), dir.join("second.sock")));
    const auto file = bound_file(first.get());
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->bound);
    const UniqueFd directory(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(names_file(directory.get(), "first.sock", *file));
    EXPECT_FALSE(names_file(directory.get(), "second.sock", *file));
    EXPECT_FALSE(names_file(directory.get(), "missing.sock", *file));
    EXPECT_FALSE(names_file(directory.get(), "first.sock", *unbound));
    EXPECT_TRUE(shows_filesystem_device(directory.get()));
}

// Only root could reach a socket when no other user may write it, or may search a directory
// on its way: the owner counts, as a user owns the socket it made.
TEST(SocketFiles, TellsASocketOnlyRootCouldReach) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving files to other users needs root";
    }
    constexpr uid_t kUser = 65534;
    struct Case {
        const char* name;
        mode_t directory_mode;
        uid_t directory_owner;
        mode_t socket_mode;
        uid_t socket_owner;
        bool root_only;
    };
    const Case cases[] = {
        {"root's, no write for others", 0755, 0, 0600, 0, true},
        {"a user's, no write for others", 0755, 0, 0600, kUser, false},
        {"root's, the group may write", 0755, 0, 0660, 0, false},
        {"root's, everyone may write", 0755, 0, 0666, 0, false},
        {"in root's directory that only root may search", 0700, 0, 0666, 0, true},
        {"in a user's directory that only the user may search", 0700, kUser, 0666, 0, false},
        {"a user's, with its owner's write taken away", 0755, 0, 0400, kUser, true},
    };
    for (const Case& c : cases) {
        halvern_sys::testing::TemporaryDirectory dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        const std::string inner = dir.join("d");
        ASSERT_EQ(::mkdir(inner.c_str(), 0755), 0);
        const std::string path = inner + "/s";
        const UniqueFd socket = unix_socket();
        ASSERT_TRUE(bind_to(socket.get(), path));
        ASSERT_EQ(::chown(path.c_str(), c.socket_owner, 0), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.socket_mode), 0);
        ASSERT_EQ(::chown(inner.c_str(), c.directory_owner, 0), 0);
        ASSERT_EQ(::chmod(inner.c_str(), c.directory_mode), 0);
        EXPECT_EQ(reachable_by_root_only(path), c.root_only) << c.name;
    }
}

// A socket the launch bound is known as its own by its file, after its mode changed too; a
// socket file made later under the same name is another's.
TEST(SocketFiles, KnowsTheLaunchsOwnSockets) {
    halvern_sys::testing::TemporaryDirectory dir;
    const UniqueFd directory(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd own = unix_socket();
    ASSERT_TRUE(bind_to(own.get(), dir.join("own.sock")));
    note_launch_socket(own.get(), directory.get(), "own.sock");
    ASSERT_EQ(::chmod(dir.join("own.sock").c_str(), 0600), 0);
    const auto opened = [&](const char* name) {
        return UniqueFd(::openat(directory.get(), name, O_PATH | O_CLOEXEC));
    };
    EXPECT_TRUE(bound_by_launch(opened("own.sock").get()));
    const UniqueFd other = unix_socket();
    ASSERT_TRUE(bind_to(other.get(), dir.join("other.sock")));
    EXPECT_FALSE(bound_by_launch(opened("other.sock").get()));
    ASSERT_EQ(::unlink(dir.join("own.sock").c_str()), 0);
    const UniqueFd again = unix_socket();
    ASSERT_TRUE(bind_to(again.get(), dir.join("own.sock")));
    EXPECT_FALSE(bound_by_launch(opened("own.sock").get()));
}

// A filesystem may show its files with another device than the one the diagnostics give (its
// superblock's): btrfs gives each subvolume a device of its own, and an overlay whose layers lie
// on two filesystems shows a device of each layer. A socket bound there is still told by its
// file, and so is known as the launch's own.
TEST(SocketFiles, TellsTheFileOnAFilesystemThatShowsAnotherDevice) {
    if (::geteuid() != 0) {
        HALVERN_SKIP_WITHOUT_SYSTEM("mounting an overlay needs root");
    }
    halvern_sys::testing::TemporaryDirectory dir;
    for (const char* name : {"lower", "upper", "merged"}) {
        std::filesystem::create_directories(dir.join(name));
    }
    std::thread([&] {
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        // The lower layer and the upper one (with the overlay's work directory) on filesystems
        // of their own.
        ASSERT_EQ(::mount("none", dir.join("lower").c_str(), "tmpfs", 0, nullptr), 0);
        ASSERT_EQ(::mount("none", dir.join("upper").c_str(), "tmpfs", 0, nullptr), 0);
        std::filesystem::create_directories(dir.join("upper/data"));
        std::filesystem::create_directories(dir.join("upper/work"));
        const std::string options = "lowerdir=" + dir.join("lower") +
                                    ",upperdir=" + dir.join("upper/data") +
                                    ",workdir=" + dir.join("upper/work");
        ASSERT_EQ(::mount("overlay", dir.join("merged").c_str(), "overlay", 0, options.c_str()), 0)
            << std::strerror(errno);
        const UniqueFd own = unix_socket();
        ASSERT_TRUE(bind_to(own.get(), dir.join("merged/own.sock")));
        struct stat shown {};
        ASSERT_EQ(::stat(dir.join("merged/own.sock").c_str(), &shown), 0);
        struct stat mounted {};
        ASSERT_EQ(::stat(dir.join("merged").c_str(), &mounted), 0);
        EXPECT_NE(shown.st_dev, mounted.st_dev) << "the overlay shows its own device: no case";
        const auto file = bound_file(own.get());
        ASSERT_TRUE(file) << file.error();
        const UniqueFd directory(
            ::open(dir.join("merged").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        EXPECT_TRUE(names_file(directory.get(), "own.sock", *file));
        // Its directories show the overlay's own device, so a bind there keeps the path given.
        EXPECT_TRUE(shows_filesystem_device(directory.get()));
        const UniqueFd other = unix_socket();
        ASSERT_TRUE(bind_to(other.get(), dir.join("merged/other.sock")));
        EXPECT_FALSE(names_file(directory.get(), "other.sock", *file));
        note_launch_socket(own.get(), directory.get(), "own.sock");
        const UniqueFd opened(::openat(directory.get(), "own.sock", O_PATH | O_CLOEXEC));
        EXPECT_TRUE(bound_by_launch(opened.get()));
        ASSERT_EQ(::umount2(dir.join("merged").c_str(), MNT_DETACH), 0);
        ASSERT_EQ(::umount2(dir.join("upper").c_str(), MNT_DETACH), 0);
        ASSERT_EQ(::umount2(dir.join("lower").c_str(), MNT_DETACH), 0);
    }).join();
}

}  // namespace
