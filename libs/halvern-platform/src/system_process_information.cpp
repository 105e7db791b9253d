/*
 * Answers questions about processes and their cgroups from /proc, pidfds and the cgroup2 mount,
 * and sends signals or kills on that basis. A process is named by its pid and start time, a
 * coalition by its cgroup path and directory inode, so that a reused number or name is not
 * mistaken for the original. Records are taken first; later calls compare what they open against
 * the record before acting or handing out a handle.
 */
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "halvern_platform/cgroup.hpp"
#include "halvern_platform/linux_process.hpp"
#include "halvern_platform/process_information.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_platform {

namespace {

// The file-system magic of pidfs, where a pidfd's inode number is the process's 64-bit id that
// the kernel never reuses within a boot.
constexpr long pidfs_magic = 0x50494446;

// Accepts only names that are entirely a positive number, which drops /proc entries such as
// "self".
std::optional<std::int32_t> parse_pid(const char* name) {
    std::int32_t pid = 0;
    const std::string_view text(name);
    const auto [last, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || last != text.data() + text.size() || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

struct CloseDirectory {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

// For /proc/PID files, where a missing file means the process has gone; other errors pass
// unchanged.
int as_process_error(int error) {
    return error == ENOENT ? no_such_process : error;
}

// Holds no state of its own; what is cached lives in cgroup2_mount and pidfds_available.
class LinuxProcessInformation final : public ProcessInformation {
  public:
    std::expected<GenerationRecord, RecordFailure> generation_record(std::int32_t pid) override {
        // Opened before the start time is read, so that pidfd_start_time can check both against
        // the same process.
        const auto pidfd = HALVERN_TRY(open_pidfd(pid), RecordFailure::os);
        const std::uint64_t start =
            HALVERN_TRY(pidfd_start_time(pidfd.get(), pid), RecordFailure::os);
        GenerationRecord record{0, static_cast<std::int64_t>(start)};
        struct statfs filesystem {};
        struct stat status {};
        // The inode number identifies the process only on pidfs, so the file-system type is
        // checked before it is used.
        if (::fstatfs(pidfd.get(), &filesystem) == 0 && filesystem.f_type == pidfs_magic &&
            ::fstat(pidfd.get(), &status) == 0) {
            record.unique_id = status.st_ino;
        } else {
            // Without pidfs the start time and the pid together still name one generation.
            record.unique_id = (start << 22) + static_cast<std::uint64_t>(pid);
        }
        return record;
    }

    // A process without a usable cgroup2 membership gets a default record, not an error. ENODEV
    // means no cgroup2 mount was found, EXDEV that the cgroup lies outside what the mount shows.
    std::expected<CoalitionRecord, RecordFailure> coalition_record(std::int32_t pid) override {
        const auto path = fmt::format("/proc/{}/cgroup", pid);
        const auto text =
            HALVERN_TRY(halvern_sys::read_file(path), [](const halvern_sys::IoError& error) {
                return RecordFailure::os(as_process_error(error.os_code().value_or(EIO)));
            });
        const auto membership = parse_cgroup2_membership(text);
        if (!membership) {
            return CoalitionRecord{};
        }
        const auto& mount = cgroup2_mount();
        if (!mount) {
            return std::unexpected(RecordFailure::os(ENODEV));
        }
        const auto directory = cgroup_directory(*mount, *membership);
        if (!directory) {
            return std::unexpected(RecordFailure::os(EXDEV));
        }
        struct stat status {};
        if (::stat(directory->c_str(), &status) != 0) {
            return std::unexpected(RecordFailure::os(errno));
        }
        // The directory's inode number is the id that open_coalition compares later.
        return CoalitionRecord{status.st_ino, *membership};
    }

    // Stops when `room` is full, so a count equal to its size may mean that more processes exist;
    // retry with more room.
    std::expected<std::size_t, int> list_pids(std::span<std::int32_t> room) override {
        std::unique_ptr<DIR, CloseDirectory> proc(::opendir("/proc"));
        if (!proc) {
            return std::unexpected(errno);
        }
        std::size_t count = 0;
        // readdir returns null both at the end and on failure; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        while (count < room.size()) {
            const dirent* entry = ::readdir(proc.get());
            if (entry == nullptr) {
                if (errno != 0) {
                    return std::unexpected(errno);
                }
                break;
            }
            if (const auto pid = parse_pid(entry->d_name)) {
                room[count++] = *pid;
            }
        }
        return count;
    }

    // Nothing is returned when the kernel has no pidfds, which differs from a failed attempt;
    // otherwise 0 or an error number. The pidfd is opened before the version check and also
    // carries the signal, so a pid reused in between cannot receive it.
    std::optional<int> signal_generation(std::int32_t pid, std::int64_t pid_version,
                                         int signal) override {
        if (!pidfds_available()) {
            return std::nullopt;
        }
        auto pidfd = open_pidfd(pid);
        if (!pidfd) {
            return pidfd.error() == ESRCH ? no_such_process : pidfd.error();
        }
        const auto start = pidfd_start_time(pidfd->get(), pid);
        if (!start) {
            return start.error() == ESRCH ? no_such_process : start.error();
        }
        // `pid_version` is the start time that generation_record stored; a different one means the
        // pid now names another process.
        if (static_cast<std::int64_t>(*start) != pid_version) {
            return no_such_process;
        }
        const int result = send_pidfd_signal(pidfd->get(), signal);
        return result == ESRCH ? no_such_process : result;
    }

    bool signalling_available() override { return pidfds_available(); }

    bool accounting_available() override { return cgroup2_mount().has_value(); }

    std::expected<CoalitionHandle, halvern_sys::IoError> open_coalition(
        const CoalitionRecord& record) override {
        const auto& mount = cgroup2_mount();
        if (!mount) {
            return std::unexpected(
                halvern_sys::IoError::from_kind(halvern_sys::IoErrorKind::Unsupported));
        }
        const auto directory = cgroup_directory(*mount, record.path);
        if (!directory) {
            return std::unexpected(
                halvern_sys::IoError::from_kind(halvern_sys::IoErrorKind::InvalidInput));
        }
        // Opened first and checked through the descriptor, so the inode compared is that of the
        // directory the handle will use, even if the path is replaced meanwhile.
        auto fd = HALVERN_TRY(halvern_sys::open_path(*directory, O_RDONLY | O_DIRECTORY));
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0) {
            return std::unexpected(halvern_sys::IoError::last_os_error());
        }
        // A directory made again under the same name is another coalition.
        if (status.st_ino != record.id) {
            return std::unexpected(halvern_sys::IoError::from_os(ESRCH));
        }
        return CoalitionHandle(record.id, record.path, std::move(fd));
    }

    std::expected<CoalitionUsage, int> coalition_usage(const CoalitionHandle& coalition) override {
        const auto populated = read_populated(coalition.directory_fd());
        if (!populated) {
            // A removed cgroup no longer lists its files: the coalition is gone.
            const int error = populated.error();
            return std::unexpected(error == ENOENT || error == ENODEV ? no_such_process : error);
        }
        // The first value is 1 for any number of processes and 0 for none; it is not a count.
        return CoalitionUsage{*populated ? 1U : 0U, 0};
    }

    // Goes through the handle's open directory, so a new cgroup at the same path is not hit.
    int kill_coalition(const CoalitionHandle& coalition) override {
        return write_cgroup_kill(coalition.directory_fd());
    }
};

}  // namespace

// One shared instance, built on first use; callers borrow the reference and must not delete it.
ProcessInformation& system_process_information() {
    static LinuxProcessInformation information;
    return information;
}

}  // namespace halvern_platform
