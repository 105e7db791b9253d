#include "halvern_permissions/store_file.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "files.hpp"
#include "halvern_platform_testing/system_requirement.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys_testing/child_process.hpp"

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

// The names of the files made directly in a directory while this watch lives, in order:
// temporary files are renamed or removed again, so only their creation shows which names a
// write took.
class CreatedNames {
  public:
    explicit CreatedNames(const std::string& directory)
        : inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        EXPECT_TRUE(inotify_.valid());
        EXPECT_GE(::inotify_add_watch(inotify_.get(), directory.c_str(), IN_CREATE), 0);
    }

    std::vector<std::string> take() {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t count = ::read(inotify_.get(), buffer, sizeof buffer);
            if (count <= 0) {
                return names;
            }
            for (ssize_t at = 0; at < count;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0) {
                    names.emplace_back(event->name);
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

  private:
    halvern_sys::UniqueFd inotify_;
};

std::string temporary_prefix() {
    return "grants.json.tmp." + std::to_string(::getpid()) + ".";
}

// The counter values of our own temporary names among `names`.
std::vector<std::uint64_t> counters_in(const std::vector<std::string>& names) {
    std::vector<std::uint64_t> counters;
    for (const auto& name : names) {
        if (name.starts_with(temporary_prefix())) {
            counters.push_back(std::stoull(name.substr(temporary_prefix().size())));
        }
    }
    return counters;
}

std::vector<std::string> temporary_files_in(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (entry.path().filename().string().find(".tmp.") != std::string::npos) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The counter value the next write of this process takes, learnt from one write.
std::uint64_t next_counter() {
    TemporaryDirectory probe;
    CreatedNames created(probe.path());
    EXPECT_TRUE(write_document(probe.join("grants.json"), StoreDocument{}).has_value());
    const auto counters = counters_in(created.take());
    EXPECT_EQ(counters.size(), 1u);
    return counters.empty() ? 0 : counters.front() + 1;
}

TEST(StoreFile, WritesTakeConsecutiveTemporaryNamesBesideTheStore) {
    TemporaryDirectory dir;
    const auto store = dir.join("grants.json");
    CreatedNames created(dir.path());
    ASSERT_TRUE(write_document(store, StoreDocument{}).has_value());
    ASSERT_TRUE(write_document(store, StoreDocument{}).has_value());
    const auto counters = counters_in(created.take());
    ASSERT_EQ(counters.size(), 2u);
    EXPECT_EQ(counters[1], counters[0] + 1);
    EXPECT_EQ(temporary_files_in(dir.path()), std::vector<std::string>{});
}

TEST(StoreFile, AFailedRenameRemovesItsOwnTemporaryFile) {
    TemporaryDirectory dir;
    const auto store = dir.join("grants.json");
    // A non-empty directory in the store's place makes the rename fail.
    std::filesystem::create_directories(store + "/occupied");
    CreatedNames created(dir.path());
    for (int i = 0; i < 2; ++i) {
        const auto written = write_document(store, StoreDocument{});
        ASSERT_FALSE(written.has_value());
        EXPECT_EQ(written.error().kind(), StoreError::Kind::Write);
    }
    const auto counters = counters_in(created.take());
    ASSERT_EQ(counters.size(), 2u);
    EXPECT_EQ(counters[1], counters[0] + 1);
    EXPECT_EQ(temporary_files_in(dir.path()), std::vector<std::string>{});
}

// Writes that fail once the file has grown past a small limit.
class StoreFileUnderASizeLimit : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit_), 0);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved_action_), 0);
    }
    void TearDown() override {
        ::setrlimit(RLIMIT_FSIZE, &saved_limit_);
        ::sigaction(SIGXFSZ, &saved_action_, nullptr);
    }
    void limit_file_size(rlim_t bytes) {
        rlimit limit = saved_limit_;
        limit.rlim_cur = bytes;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    void lift_limit() { ::setrlimit(RLIMIT_FSIZE, &saved_limit_); }
    TemporaryDirectory dir;

  private:
    rlimit saved_limit_{};
    struct sigaction saved_action_ {};
};

TEST_F(StoreFileUnderASizeLimit, AFailedWriteRemovesItsOwnTemporaryFileAndKeepsTheStore) {
    const auto store = dir.join("grants.json");
    write_file(store, "previous");
    limit_file_size(8);
    const auto written = write_document(store, StoreDocument{});
    lift_limit();
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(),
              "cannot write permission store: File too large (os error 27)");
    EXPECT_EQ(read_file(store), "previous");
    EXPECT_EQ(temporary_files_in(dir.path()), std::vector<std::string>{});
}

TEST(StoreFile, StepsOverTemporaryFilesLeftByACrashedProcessOfTheSamePid) {
    TemporaryDirectory dir;
    const auto store = dir.join("grants.json");
    // Where pids repeat (containers), an earlier process of our pid died holding these names.
    const std::uint64_t next = next_counter();
    const auto left_1 = dir.join(temporary_prefix() + std::to_string(next));
    const auto left_2 = dir.join(temporary_prefix() + std::to_string(next + 1));
    write_file(left_1, "left by a crash");
    write_file(left_2, "left by a crash");
    CreatedNames created(dir.path());
    const auto written = write_document(store, StoreDocument{});
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(read_file(store), store_document_text(StoreDocument{}));
    EXPECT_EQ(counters_in(created.take()), std::vector<std::uint64_t>{next + 2});
    // Not ours: left as they are.
    EXPECT_EQ(read_file(left_1), "left by a crash");
    EXPECT_EQ(read_file(left_2), "left by a crash");
}

TEST(StoreFile, GivesUpAfterABoundedNumberOfTakenTemporaryNames) {
    TemporaryDirectory dir;
    const auto store = dir.join("grants.json");
    write_file(store, "previous");
    const std::uint64_t next = next_counter();
    for (std::uint64_t i = 0; i < temporary_name_attempts; ++i) {
        write_file(dir.join(temporary_prefix() + std::to_string(next + i)), "");
    }
    const auto written = write_document(store, StoreDocument{});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(),
              "cannot write permission store: File exists (os error 17)");
    EXPECT_EQ(read_file(store), "previous");
    EXPECT_EQ(temporary_files_in(dir.path()).size(), temporary_name_attempts);
    // The next write goes on past the names it tried.
    ASSERT_TRUE(write_document(store, StoreDocument{}).has_value());
}

// The outcome of a store call in a child process that the permission bits bind: when this test
// runs as root, the child is an unprivileged user, who must own what it is to reach.
constexpr uid_t unprivileged = 65534;

std::string result_unprivileged(const std::function<std::string()>& call) {
    return halvern_sys::testing::text_from_child([&]() -> std::string {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 ||
                                 ::setresgid(unprivileged, unprivileged, unprivileged) != 0 ||
                                 ::setresuid(unprivileged, unprivileged, unprivileged) != 0)) {
            return "cannot become an unprivileged user";
        }
        return call();
    });
}

std::string write_result_unprivileged(const std::string& store) {
    return result_unprivileged([&] {
        const auto written = write_document(store, StoreDocument{});
        return written ? "written" : written.error().message();
    });
}

TEST(StoreFile, ReportsReadFailuresAsReadErrors) {
    TemporaryDirectory dir;
    const auto store = dir.join("grants.json");
    // A store of the child's own that not even its owner may read.
    write_file(store, store_document_text(StoreDocument{}), 0000);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(store.c_str(), unprivileged, unprivileged), 0);
    }
    EXPECT_EQ(result_unprivileged([&] {
                  const auto document = read_document(store);
                  return document ? "read" : document.error().message();
              }),
              "cannot read permission store: Permission denied (os error 13)");
}

// A directory the child may write and search but not read, so flushing it to disk fails.
void make_unreadable_for_the_child(const TemporaryDirectory& dir, const std::string& directory) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(directory.c_str(), unprivileged, unprivileged), 0);
    }
    ASSERT_EQ(::chmod(directory.c_str(), 0300), 0);
}

TEST(StoreFile, AFailedFlushAfterTheRenameSaysTheNewStoreIsInPlace) {
    TemporaryDirectory dir;
    const auto directory = dir.join("store");
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(make_unreadable_for_the_child(dir, directory));
    const auto store = directory + "/grants.json";
    EXPECT_EQ(write_result_unprivileged(store),
              "cannot write permission store: the new store is in place, but its directory could "
              "not be flushed to disk, so the change may not survive a power loss: Permission "
              "denied (os error 13)");
    EXPECT_EQ(read_file(store), store_document_text(StoreDocument{}));
    ::chmod(directory.c_str(), 0700);
    EXPECT_EQ(temporary_files_in(directory), std::vector<std::string>{});
}

TEST(StoreFile, FlushesTheParentOfEveryDirectoryItCreates) {
    TemporaryDirectory dir;
    const auto parent = dir.join("parent");
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    ASSERT_NO_FATAL_FAILURE(make_unreadable_for_the_child(dir, parent));
    // The new directory's entry in `parent` cannot be flushed, so the write must not go on.
    EXPECT_EQ(write_result_unprivileged(parent + "/new/grants.json"),
              "cannot write permission store: Permission denied (os error 13)");
    ::chmod(parent.c_str(), 0700);
    EXPECT_FALSE(exists(parent + "/new/grants.json"));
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

// The message of a store call's failure, or "succeeded"; run in a child that an alarm ends, so
// that a call waiting on what it opened fails the test instead of hanging it.
template <class Call>
std::string failure_within_seconds(Call call) {
    return halvern_sys::testing::text_from_child([&]() -> std::string {
        ::alarm(10);
        const auto result = call();
        return result ? "succeeded" : result.error().message();
    });
}

// What can stand where the store file or its lock file belongs without being a regular file.
struct NotAFile {
    const char* name;
    void (*make)(const std::string& path);
    bool needs_root;
};

const NotAFile not_files[] = {
    {"Fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, false},
    {"PrivateDirectory", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
     false},
    {"OpenDirectory",
     [](const std::string& path) {
         ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
     },
     false},
    {"Socket",
     [](const std::string& path) {
         const halvern_sys::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(path.size(), sizeof address.sun_path);
         path.copy(address.sun_path, path.size());
         ASSERT_EQ(
             ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
     },
     false},
    // The null device's numbers, as readable and writable by anyone as the real one.
    {"Device",
     [](const std::string& path) {
         ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
         ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
     },
     true},
};

void PrintTo(const NotAFile& not_a_file, std::ostream* out) {
    *out << not_a_file.name;
}

class StoreFileInPlaceOf : public ::testing::TestWithParam<NotAFile> {
  protected:
    void SetUp() override {
        if (GetParam().needs_root && ::geteuid() != 0) {
            HALVERN_SKIP_WITHOUT_SYSTEM("making a device node needs root");
        }
    }
    TemporaryDirectory dir;
};

INSTANTIATE_TEST_SUITE_P(NotAFile, StoreFileInPlaceOf, ::testing::ValuesIn(not_files),
                         [](const ::testing::TestParamInfo<NotAFile>& info) {
                             return std::string(info.param.name);
                         });

// Refused at once, under the variant of the read or the write that met it, and left as it was:
// in particular the lock file's mode is never tightened on something that is not a store's.
TEST_P(StoreFileInPlaceOf, IsRefusedAtOnceAsNotARegularFile) {
    const auto store = dir.join("grants.json");
    ASSERT_NO_FATAL_FAILURE(GetParam().make(store));
    EXPECT_EQ(failure_within_seconds([&] { return read_document(store); }),
              "cannot read permission store: permission store is not a regular file");
    EXPECT_EQ(failure_within_seconds([&] { return ensure_owner_only_permissions(store); }),
              "cannot write permission store: permission store is not a regular file");

    const auto lock = lock_path_for(store);
    ASSERT_NO_FATAL_FAILURE(GetParam().make(lock));
    const mode_t mode = mode_of(lock);
    EXPECT_EQ(failure_within_seconds([&] { return acquire_file_lock(store); }),
              "cannot write permission store: permission store is not a regular file");
    EXPECT_EQ(mode_of(lock), mode);
}

// A private file of another user holds whatever they wrote into it: neither the store nor its
// lock file may be one. The test gives the files away, which takes root.
TEST(StoreFile, RefusesAStoreAndALockFileOfAnotherUser) {
    if (::geteuid() != 0) {
        HALVERN_SKIP_WITHOUT_SYSTEM("giving a file to another user needs root");
    }
    TemporaryDirectory dir;
    const auto store = dir.join("grants.json");
    const auto lock = lock_path_for(store);
    ASSERT_TRUE(write_document(store, StoreDocument{}).has_value());
    // Open to others too: ownership is judged first, and the mode of another user's file is
    // never tightened.
    write_file(lock, "held", 0644);
    for (const auto& path : {store, lock}) {
        ASSERT_EQ(::chown(path.c_str(), unprivileged, unprivileged), 0);
    }
    const std::string refused =
        "cannot write permission store: permission store is not owned by the current user";
    EXPECT_EQ(failure_within_seconds([&] { return read_document(store); }), refused);
    EXPECT_EQ(failure_within_seconds([&] { return ensure_owner_only_permissions(store); }),
              refused);
    EXPECT_EQ(failure_within_seconds([&] { return acquire_file_lock(store); }), refused);
    EXPECT_EQ(read_file(store), store_document_text(StoreDocument{}));
    EXPECT_EQ(read_file(lock), "held");
    EXPECT_EQ(mode_of(lock), 0644);
    for (const auto& path : {store, lock}) {
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, unprivileged) << path;
    }
}

}  // namespace
