#include "halvern_permissions/store_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "files.hpp"

namespace {

using namespace halvern_permissions;
using namespace halvern_permissions::testing;

TEST(StoreFile, DerivesSideFilesByReplacingTheExtension) {
    const struct {
        const char* store;
        const char* lock;
    } cases[] = {
        {"/x/grants.json", "/x/grants.json.lock"},
        {"/x/grants", "/x/grants.json.lock"},
        {"/x/grants.db", "/x/grants.json.lock"},
        {"/x/.hidden", "/x/.hidden.json.lock"},
        {"/x/a.b.c", "/x/a.b.json.lock"},
        {"/x.d/grants", "/x.d/grants.json.lock"},
        {"grants", "grants.json.lock"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lock_path_for(c.store), c.lock) << c.store;
    }
    EXPECT_EQ(temporary_path_for("/x/grants.json", 4711, 0), "/x/grants.json.tmp.4711.0");
}

// Every file the store creates is 0600 whatever the creation mask.
class StoreFileUnderOpenUmask : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = ::umask(0); }
    void TearDown() override { ::umask(saved_); }
    TemporaryDirectory dir;

  private:
    mode_t saved_ = 0;
};

TEST_F(StoreFileUnderOpenUmask, CreatesOwnerOnlyFilesAndMissingDirectories) {
    const auto store = dir.join("a/b/grants.json");
    {
        auto lock = acquire_file_lock(store);
        ASSERT_TRUE(lock.has_value()) << lock.error().message();
        EXPECT_EQ(mode_of(dir.join("a/b/grants.json.lock")), 0600);
        // No command launched meanwhile may inherit the lock.
        EXPECT_NE(::fcntl(lock->descriptor(), F_GETFD) & FD_CLOEXEC, 0);
    }
    ASSERT_TRUE(write_document(store, StoreDocument{}).has_value());
    EXPECT_EQ(mode_of(store), 0600);
    EXPECT_EQ(mode_of(dir.join("a/b")), 0777);
}

TEST_F(StoreFileUnderOpenUmask, TightensAnExistingLockFile) {
    const auto store = dir.join("grants.json");
    write_file(dir.join("grants.json.lock"), "", 0666);
    ASSERT_TRUE(acquire_file_lock(store).has_value());
    EXPECT_EQ(mode_of(dir.join("grants.json.lock")), 0600);
}

TEST(StoreFile, RefusesALinkAtTheLockPath) {
    TemporaryDirectory dir;
    write_file(dir.join("target"), "");
    ASSERT_EQ(::symlink(dir.join("target").c_str(), dir.join("grants.json.lock").c_str()), 0);
    const auto lock = acquire_file_lock(dir.join("grants.json"));
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error().kind(), StoreError::Kind::Write);
    EXPECT_EQ(lock.error().message(),
              "cannot write permission store: Too many levels of symbolic links (os error 40)");
}

TEST(StoreFile, ReadingRefusesAStoreOthersCanAccess) {
    TemporaryDirectory dir;
    const auto store = dir.join("grants.json");
    ASSERT_TRUE(write_document(store, StoreDocument{}).has_value());
    ::chmod(store.c_str(), 0644);
    const auto document = read_document(store);
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error().message(),
              "cannot write permission store: permission store is accessible by group or other "
              "users");
}

TEST(StoreFile, ReportsReadFailuresAsReadErrors) {
    TemporaryDirectory dir;
    ::chmod(dir.path().c_str(), 0700);
    const auto document = read_document(dir.path());  // a directory cannot be read as a file
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error().message(),
              "cannot read permission store: Is a directory (os error 21)");
}

TEST(StoreFile, AFailedWriteLeavesItsNumberedTemporaryFileBeside) {
    TemporaryDirectory dir;
    const auto store = dir.join("grants.json");
    // A non-empty directory in the store's place makes the rename fail.
    std::filesystem::create_directories(store + "/occupied");
    for (int i = 0; i < 2; ++i) {
        const auto written = write_document(store, StoreDocument{});
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind(), StoreError::Kind::Write);
    }
    std::vector<std::uint64_t> counters;
    const std::string prefix = "grants.json.tmp." + std::to_string(::getpid()) + ".";
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        const auto name = entry.path().filename().string();
        if (name.starts_with(prefix)) {
            counters.push_back(std::stoull(name.substr(prefix.size())));
        }
    }
    std::sort(counters.begin(), counters.end());
    ASSERT_EQ(counters.size(), 2u);
    EXPECT_EQ(counters[1], counters[0] + 1);
}

TEST(StoreFile, OnlyNotFoundMeansThereIsNoStore) {
    TemporaryDirectory dir;
    EXPECT_EQ(store_file_state(dir.join("missing.json")).value(), StoreFileState::Missing);
    write_file(dir.join("file"), "");
    EXPECT_EQ(store_file_state(dir.join("file/grants.json")).value(), StoreFileState::Missing);
    ASSERT_EQ(::symlink("loop", dir.join("loop").c_str()), 0);
    const auto looping = store_file_state(dir.join("loop"));
    ASSERT_FALSE(looping.has_value());
    EXPECT_EQ(looping.error().message(),
              "cannot write permission store: Too many levels of symbolic links (os error 40)");
}

}  // namespace
