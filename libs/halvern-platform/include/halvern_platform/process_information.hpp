#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "halvern_sys/io_error.hpp"
#include "halvern_sys/unique_fd.hpp"

namespace halvern_platform {

// The error number that means "no such process", both from a record read and from a
// generation-bound signal.
inline constexpr int no_such_process = 3;

// Why a per-process record could not be read: an operating-system error number, or a record of
// the wrong size (size_mismatch set, `size` the size received). The system implementation never
// reports a wrong size; the field exists so the callers' checks can be driven by a fake.
struct RecordFailure {
    int error = 0;
    bool size_mismatch = false;
    std::size_t size = 0;

    static RecordFailure os(int error_number) { return {error_number, false, 0}; }
    static RecordFailure wrong_size(std::size_t size) { return {0, true, size}; }
};

// One process generation as the kernel knows it. `pid_version` changes whenever a process id is
// reused (the start time on Linux); `unique_id` is never reused within a boot.
struct GenerationRecord {
    std::uint64_t unique_id = 0;
    std::int64_t pid_version = 0;
};

// The resource coalition a process belongs to: its id (0 for none) and, on Linux, the cgroup v2
// path below the hierarchy's root ("/" for the root cgroup).
struct CoalitionRecord {
    std::uint64_t id = 0;
    std::string path;
};

// Tasks ever started and ever exited in a coalition; it is empty when they are equal.
struct CoalitionUsage {
    std::uint64_t started = 0;
    std::uint64_t exited = 0;
};

// An opened coalition: kept by its owner so that accounting and kill passes reach the very
// directory that was inspected, never a later one of the same name. A fake may hold no descriptor.
class CoalitionHandle {
  public:
    CoalitionHandle() = default;
    CoalitionHandle(std::uint64_t id, std::string path, halvern_sys::UniqueFd directory)
        : id_(id), path_(std::move(path)), directory_(std::move(directory)) {}

    std::uint64_t id() const { return id_; }
    const std::string& path() const { return path_; }
    int directory_fd() const { return directory_.get(); }

  private:
    std::uint64_t id_ = 0;
    std::string path_;
    halvern_sys::UniqueFd directory_;
};

// The process-information facility the coalition logic is written against: per-process records,
// a snapshot of all process ids, generation-bound signals and coalition accounting. One system
// implementation serves the whole process; tests supply fakes to reach the edge cases.
class ProcessInformation {
  public:
    virtual ~ProcessInformation() = default;

    virtual std::expected<GenerationRecord, RecordFailure> generation_record(std::int32_t pid) = 0;
    virtual std::expected<CoalitionRecord, RecordFailure> coalition_record(std::int32_t pid) = 0;

    // Fills at most room.size() process ids and returns how many it wrote; a result equal to the
    // room means the snapshot may be incomplete. An error is an operating-system error number.
    virtual std::expected<std::size_t, int> list_pids(std::span<std::int32_t> room) = 0;

    // Sends `signal` to exactly the generation (pid, pid_version). Returns 0, an error number
    // (no_such_process when that generation is gone), or nothing when generation-bound
    // signalling is unavailable on this system.
    virtual std::optional<int> signal_generation(std::int32_t pid, std::int64_t pid_version,
                                                 int signal) = 0;
    virtual bool signalling_available() = 0;

    // Whether coalition accounting exists at all on this system.
    virtual bool accounting_available() = 0;
    // Opens the coalition named by a record; it must still be the coalition with that id.
    virtual std::expected<CoalitionHandle, halvern_sys::IoError> open_coalition(
        const CoalitionRecord& record) = 0;
    // The coalition's counts, or an error number (no_such_process once the coalition is gone).
    virtual std::expected<CoalitionUsage, int> coalition_usage(
        const CoalitionHandle& coalition) = 0;
    // Asks the kernel to kill every member at once; an error number or 0. Members that escape a
    // pass are still killed one by one by the caller.
    virtual int kill_coalition(const CoalitionHandle& coalition) = 0;
};

// The implementation for this system (Linux: /proc, pidfds and cgroup v2). Lives as long as the
// process; safe to use from several threads.
ProcessInformation& system_process_information();

}  // namespace halvern_platform
