#pragma once

// Test support: a cgroup v2 directory that one test makes, fills and always removes again. Other
// engineers' builds run on the same machine, so names are unique and nothing outside the
// directory a test made is ever killed.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "halvern_platform/cgroup.hpp"
#include "halvern_sys/io.hpp"

namespace halvern_platform_testing {

// A name no concurrent test run picks: the pid, a per-process counter and random bits.
inline std::string unique_name(std::string_view prefix) {
    static int counter = 0;
    std::random_device random;
    return fmt::format("{}-{}-{}-{:08x}", prefix, ::getpid(), ++counter, random());
}

class ScratchCgroup {
  public:
    // Makes the cgroup `cgroup_path` (and its missing parents). Nothing, with `skip_reason` set,
    // when this machine offers no writable cgroup v2 hierarchy.
    static std::optional<ScratchCgroup> create(const std::string& cgroup_path,
                                               std::string& skip_reason) {
        const auto& mount = halvern_platform::cgroup2_mount();
        if (!mount) {
            skip_reason = "no cgroup v2 hierarchy is mounted (/proc/self/mountinfo)";
            return std::nullopt;
        }
        const auto directory = halvern_platform::cgroup_directory(*mount, cgroup_path);
        if (!directory) {
            skip_reason = "the cgroup v2 mount does not show the cgroup the test needs";
            return std::nullopt;
        }
        // Parents may be shared with other runs; they are made when missing and left in place,
        // so a concurrent run never finds its parent removed under it.
        for (auto slash = directory->find('/', mount->mount_point.size() + 1);
             slash != std::string::npos; slash = directory->find('/', slash + 1)) {
            const auto parent = directory->substr(0, slash);
            if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
                skip_reason = fmt::format("cannot create {}: {}", parent, errno);
                return std::nullopt;
            }
        }
        if (::mkdir(directory->c_str(), 0755) != 0) {
            skip_reason = fmt::format("no writable cgroup v2 hierarchy: mkdir {} failed (errno {})",
                                      *directory, errno);
            return std::nullopt;
        }
        return ScratchCgroup(*directory);
    }

    ScratchCgroup(ScratchCgroup&& other) noexcept : directory_(std::move(other.directory_)) {
        other.directory_.clear();
    }
    ScratchCgroup& operator=(ScratchCgroup&&) = delete;
    ~ScratchCgroup() { remove(); }

    const std::string& directory() const { return directory_; }

    // Moves process `pid` into this cgroup; 0 or an error number.
    int move_in(pid_t pid) const {
        const auto written = halvern_sys::write_file_at(
            AT_FDCWD, (directory_ + "/cgroup.procs").c_str(), fmt::format("{}", pid));
        return written ? 0 : written.error().os_code().value_or(EIO);
    }

    bool populated() const {
        const auto fd = halvern_sys::open_path(directory_, O_RDONLY | O_DIRECTORY);
        return fd && halvern_platform::read_populated(fd->get()).value_or(false);
    }

    // Kills what is left in this cgroup (and only there), waits for it to empty, removes it.
    void remove() {
        if (!directory_.empty()) {
            remove_cgroup_directory(directory_);
            directory_.clear();
        }
    }

    // The same for a cgroup directory the test caused to be made by other means.
    static void remove_cgroup_directory(const std::string& directory) {
        const auto opened = halvern_sys::open_path(directory, O_RDONLY | O_DIRECTORY);
        if (!opened) {
            return;
        }
        const halvern_sys::UniqueFd& fd = *opened;
        halvern_platform::write_cgroup_kill(fd.get());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (halvern_platform::read_populated(fd.get()).value_or(false) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::rmdir(directory.c_str());
    }

  private:
    explicit ScratchCgroup(std::string directory) : directory_(std::move(directory)) {}

    std::string directory_;
};

}  // namespace halvern_platform_testing
