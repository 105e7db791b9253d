// The names of a thread's descriptors, told through the descriptor directory that the threads
// answering every call keep open: the same names the long road tells, for the descriptors as
// they are now, and never the parent's in a child forked from such a thread.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "halvern_sys/io.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"
#include "name_lookup.hpp"

namespace {

using halvern_sandbox_exec::keep_own_descriptor_directory;
using halvern_sandbox_exec::name_of;
using halvern_sys::UniqueFd;

class DescriptorNames : public ::testing::Test {
  protected:
    void SetUp() override {
        processes_.reset(::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(processes_);
        for (const char* name : {"first", "second"}) {
            std::ofstream(dir_.path() + "/" + name) << name;
        }
    }

  public:
    std::string path(const char* name) const { return dir_.path() + "/" + name; }
    int processes() const { return processes_.get(); }

    // The name told for `fd`, or a text that says why there is none.
    std::string told(int fd) const {
        const auto name = name_of(fd, processes_.get());
        if (!name) {
            return "error " + std::to_string(name.error());
        }
        return name->value_or("no name");
    }

  private:
    halvern_sys::testing::TemporaryDirectory dir_;
    UniqueFd processes_;
};

// Runs `body` in a thread of its own that keeps its descriptor directory, with a descriptor of
// "first" that the directory already told the name of.
void in_keeping_thread(DescriptorNames& test, const std::function<void(int)>& body) {
    std::thread([&] {
        keep_own_descriptor_directory(test.processes());
        UniqueFd fd(::open(test.path("first").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        ASSERT_EQ(test.told(fd.get()), test.path("first"));
        body(fd.get());
    }).join();
}

// A number given to another file, and a name moved, are told as they are now.
TEST_F(DescriptorNames, AKeptDirectoryTellsTheDescriptorsAsTheyAreNow) {
    in_keeping_thread(*this, [&](int fd) {
        UniqueFd other(::open(path("second").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(other);
        ASSERT_EQ(::dup3(other.get(), fd, O_CLOEXEC), fd);
        EXPECT_EQ(told(fd), path("second"));
        ASSERT_EQ(::rename(path("second").c_str(), path("moved").c_str()), 0);
        EXPECT_EQ(told(fd), path("moved"));
    });
}

// The child's copy of the parent thread's directory would tell the parent's descriptor by that
// number: the child tells its own.
TEST_F(DescriptorNames, AChildForkedFromAKeepingThreadTellsItsOwnDescriptors) {
    in_keeping_thread(*this, [&](int fd) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int other = ::open(path("second").c_str(), O_RDONLY | O_CLOEXEC);
            const bool moved = other >= 0 && ::dup3(other, fd, O_CLOEXEC) == fd;
            ::_exit(moved && told(fd) == path("second") ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(told(fd), path("first"));
    });
}

}  // namespace
