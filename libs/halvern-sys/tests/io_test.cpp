/*
 * Runs the descriptor helpers against real files, links and pipes: what is written must come back
 * from the matching read, and failures must surface as an IoError with the expected kind or
 * os_code. The file tests each work in a TemporaryDirectory of their own, while the pipe test
 * needs none. Descriptors sit in owners whose reset or close decides when a pipe end goes away,
 * and the pipe checks depend on that order.
 */
#include "halvern_sys/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "halvern_sys_testing/temporary_directory.hpp"

namespace {

using halvern_sys::IoErrorKind;
using halvern_sys::testing::TemporaryDirectory;

bool close_on_exec(int fd) {
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(Io, WholeFileRoundTripsThroughWriteAll) {
    TemporaryDirectory directory;
    const std::string path = directory.join("data");
    // Larger than one read buffer, so the read loop runs more than once.
    const std::string text(200'000, 'x');
    {
        auto file = halvern_sys::open_path(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_TRUE(file);
        EXPECT_TRUE(close_on_exec(file->get()));
        ASSERT_TRUE(halvern_sys::write_all(file->get(), text));
        ASSERT_TRUE(halvern_sys::sync_file(file->get()));
        EXPECT_EQ(file->close(), 0);
        EXPECT_FALSE(file->valid());
    }
    ASSERT_TRUE(halvern_sys::sync_directory(directory.path()));
    EXPECT_EQ(halvern_sys::read_file(path).value(), text);
}

TEST(Io, ReadingPastTheLimitIsInvalidData) {
    TemporaryDirectory directory;
    const std::string path = directory.join("data");
    auto file = halvern_sys::open_path(path, O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(file);
    ASSERT_TRUE(halvern_sys::write_all(file->get(), "0123456789"));
    // The limit is inclusive: ten bytes pass a limit of 10, while a limit of 9 gives an error
    // instead of a shortened text.
    EXPECT_EQ(halvern_sys::read_file(path, 0, 10).value(), "0123456789");
    EXPECT_EQ(halvern_sys::read_file(path, 0, 9).error().kind(), IoErrorKind::InvalidData);
}

TEST(Io, NoFollowRefusesASymlinkOnlyWhenAsked) {
    TemporaryDirectory directory;
    const std::string target = directory.join("target");
    const std::string link = directory.join("link");
    // The opened descriptor is dropped at once; the file only has to exist as the link's target.
    ASSERT_TRUE(halvern_sys::open_path(target, O_WRONLY | O_CREAT, 0600));
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_TRUE(halvern_sys::read_file(link));
    const auto refused = halvern_sys::read_file(link, O_NOFOLLOW);
    ASSERT_FALSE(refused);
    // Linux answers ELOOP when O_NOFOLLOW meets a link as the last path component.
    EXPECT_EQ(refused.error().os_code(), ELOOP);
}

TEST(Io, OpenRelativeToADirectoryDescriptor) {
    TemporaryDirectory directory;
    auto handle = halvern_sys::open_path(directory.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(halvern_sys::open_at(handle->get(), "entry", O_WRONLY | O_CREAT, 0600));
    ASSERT_TRUE(halvern_sys::write_file_at(handle->get(), "entry", "text"));
    EXPECT_EQ(halvern_sys::read_file_at(handle->get(), "entry").value(), "text");
    EXPECT_EQ(halvern_sys::read_file_at(handle->get(), "absent").error().os_code(), ENOENT);
    EXPECT_EQ(halvern_sys::sync_directory(directory.join("absent")).error().kind(),
              IoErrorKind::NotFound);
}

TEST(Io, PipeEndsAreCloseOnExecAndCarryBytes) {
    auto pipe = halvern_sys::make_pipe();
    ASSERT_TRUE(pipe);
    EXPECT_TRUE(close_on_exec(pipe->read.get()));
    EXPECT_TRUE(close_on_exec(pipe->write.get()));
    ASSERT_TRUE(halvern_sys::write_all(pipe->write.get(), "abc"));
    pipe->write.reset();
    // A pipe reads as ended only once no write end is open, so without the reset above this would
    // wait forever.
    EXPECT_EQ(halvern_sys::read_to_end(pipe->read.get()).value(), "abc");
    // Writing into a pipe whose reader is gone is an error, never a silent loss.
    auto lonely = halvern_sys::make_pipe();
    ASSERT_TRUE(lonely);
    lonely->read.reset();
    ::signal(SIGPIPE, SIG_IGN);
    // SIGPIPE has to be ignored by now: its default action would end the test process before the
    // write could return its error.
    EXPECT_EQ(halvern_sys::write_all(lonely->write.get(), "x").error().kind(),
              IoErrorKind::BrokenPipe);
}

}  // namespace
