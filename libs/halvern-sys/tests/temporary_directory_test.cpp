/*
 * Follows a TemporaryDirectory through its life: private, canonical and distinct while it exists,
 * gone with its nested content once the inner scope ends, and throwing when a write cannot be
 * done.
 */
#include "halvern_sys_testing/temporary_directory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "halvern_sys/io.hpp"

namespace {

using halvern_sys::testing::TemporaryDirectory;

TEST(TemporaryDirectory, IsPrivateCanonicalAndRemovedWithItsContent) {
    std::string path;
    {
        const TemporaryDirectory directory;
        path = directory.path();
        EXPECT_EQ(std::filesystem::canonical(path).string(), path);
        struct stat status {};
        ASSERT_EQ(::lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        // No bits for group or others: mkdtemp makes the directory with mode 0700.
        EXPECT_EQ(status.st_mode & 0077, 0U);
        // A second one is another directory.
        const TemporaryDirectory other;
        EXPECT_NE(other.path(), path);

        // The explicit length 3 keeps the embedded zero byte; built from the literal alone, the
        // string would stop after "a".
        const std::string file = directory.write("entry", std::string("a\0b", 3));
        EXPECT_EQ(file, directory.join("entry"));
        EXPECT_EQ(halvern_sys::read_file(file).value(), std::string("a\0b", 3));
        // Writing again replaces the content whole.
        directory.write("entry", "c");
        EXPECT_EQ(halvern_sys::read_file(file).value(), "c");
        ASSERT_EQ(::mkdir(directory.join("nested").c_str(), 0700), 0);
        directory.write("nested/inner", "d");
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(TemporaryDirectory, AFailedWriteThrows) {
    const TemporaryDirectory directory;
    // An ofstream creates a file but not its missing parent directory, so the write fails.
    EXPECT_THROW(directory.write("missing/entry", "x"), std::runtime_error);
}

}  // namespace
