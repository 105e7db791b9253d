// Sweeping what dead launches left in a storage root.
#include "halvern_macos/process/launchd/sweep.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "halvern_macos/process/launchd/job.hpp"
#include "halvern_macos/process/launchd/session.hpp"
#include "halvern_macos/process/launchd/storage.hpp"
#include "halvern_platform/cgroup.hpp"
#include "halvern_sys/io.hpp"

namespace halvern_macos::process::launchd {

namespace {

// Removes the job cgroup of the launch directory `name` when it is empty: rmdir fails on a
// cgroup that holds a process, so a live job is never removed. Whether the job is gone. Asked
// with or without a job file: a directory whose job file is gone may still have had a job (its
// entries unlinked by someone else, after which its watcher ended without ending the launch),
// and a job cgroup left then would be nobody's to remove.
bool release_job_cgroup(const std::string& name) {
    const auto& mount = halvern_platform::cgroup2_mount();
    if (!mount) {
        return true;
    }
    const auto parent = halvern_platform::cgroup_directory(
        *mount, halvern_platform::job_cgroup_parent(::geteuid()));
    if (!parent) {
        return false;
    }
    auto jobs = halvern_sys::open_path(*parent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!jobs) {
        return jobs.error().os_code() == ENOENT;
    }
    const std::string label = std::string(label_prefix) + name;
    return ::unlinkat(jobs->get(), label.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace

void sweep_storage_root(const std::string& storage_root) {
    storage::sweep_root(storage_root, storage_prefix, storage_suffix_length, release_job_cgroup);
}

}  // namespace halvern_macos::process::launchd
