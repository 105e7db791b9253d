/*
 * Checks that moving a UniqueFd hands the descriptor over and leaves the source invalid, and that
 * the descriptor is closed once its new owner leaves scope.
 */
#include "halvern_sys/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace {

using halvern_sys::UniqueFd;

TEST(UniqueFd, ClosesExactlyOnce) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    {
        UniqueFd reader(fds[0]);
        UniqueFd moved = std::move(reader);
        EXPECT_FALSE(reader.valid());  // NOLINT(bugprone-use-after-move)
        EXPECT_EQ(moved.get(), fds[0]);
    }
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed by the moved-to owner
    ::close(fds[1]);
}

}  // namespace
