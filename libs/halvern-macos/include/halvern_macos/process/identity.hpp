#pragma once

// The identity of one process generation.
#include <cstdint>
#include <expected>

#include "halvern_macos/process/coalition_error.hpp"
#include "halvern_platform/process_information.hpp"
#include "halvern_sys/io_error.hpp"

namespace halvern_macos::process::identity {

using coalition::CoalitionError;
using halvern_platform::ProcessInformation;

// One process generation. A reused process id has another pid version (and unique id), so an
// identity never matches the process that took over its number. The pid version is the start
// time here, held in 64 bits: a 32-bit count of clock ticks overflows within a year of uptime.
struct ProcessIdentity {
    std::uint64_t unique_id = 0;
    std::int32_t pid = 0;
    std::int64_t pid_version = 0;

    // The identity of the live generation (pid, pid_version), as a peer's credentials name it.
    // A version that is not the live process's is refused with the permission-denied kind; a
    // process that does not exist with the not-found kind.
    static std::expected<ProcessIdentity, halvern_sys::IoError> authenticated(
        std::int32_t pid, std::int64_t pid_version,
        ProcessInformation& information = halvern_platform::system_process_information());

    bool operator==(const ProcessIdentity&) const = default;
};

// The running application's own identity.
std::expected<ProcessIdentity, CoalitionError> current_identity(
    ProcessInformation& information = halvern_platform::system_process_information());

// Whether exactly this generation still exists.
std::expected<bool, CoalitionError> generation_present(
    const ProcessIdentity& identity,
    ProcessInformation& information = halvern_platform::system_process_information());

}  // namespace halvern_macos::process::identity
