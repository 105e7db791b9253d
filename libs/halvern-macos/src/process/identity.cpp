// Authenticating one process generation.
#include "halvern_macos/process/identity.hpp"

#include <unistd.h>

namespace halvern_macos::process::identity {

using halvern_platform::RecordFailure;
using halvern_sys::IoError;
using halvern_sys::IoErrorKind;

namespace {

// A record of the wrong size is bad data rather than a failed system call, so failure.error is
// converted only when the sizes matched.
IoError record_error(const RecordFailure& failure) {
    return failure.size_mismatch ? IoError::from_kind(IoErrorKind::InvalidData)
                                 : IoError::from_os(failure.error);
}

// The size mismatch is ruled out first, so a malformed record is not taken for a process that has
// exited.
bool no_such_process(const RecordFailure& failure) {
    return !failure.size_mismatch && failure.error == halvern_platform::no_such_process;
}

}  // namespace

// A pid alone can be reused, so the caller's version must match the live record. If pid 500 is
// claimed with version 12 but the record says 13, the result is PermissionDenied; if no such
// process exists, it is NotFound.
std::expected<ProcessIdentity, IoError> ProcessIdentity::authenticated(
    std::int32_t pid, std::int64_t pid_version, ProcessInformation& information) {
    if (pid <= 0) {
        return std::unexpected(IoError::from_kind(IoErrorKind::InvalidInput));
    }
    const auto record = information.generation_record(pid);
    if (!record) {
        if (no_such_process(record.error())) {
            return std::unexpected(IoError::from_kind(IoErrorKind::NotFound));
        }
        return std::unexpected(record_error(record.error()));
    }
    if (record->pid_version != pid_version) {
        return std::unexpected(IoError::from_kind(IoErrorKind::PermissionDenied));
    }
    // The unique id comes from the record just checked, which lets generation_present compare both
    // values later.
    return ProcessIdentity{record->unique_id, pid, pid_version};
}

// There is no expected version to compare with: the process asks about itself and takes the
// version it is given. A missing record is therefore a plain error here, not a separate case.
std::expected<ProcessIdentity, CoalitionError> current_identity(ProcessInformation& information) {
    const std::int32_t pid = ::getpid();
    if (pid <= 0) {
        return std::unexpected(
            CoalitionError::process(pid, IoError::from_kind(IoErrorKind::InvalidInput)));
    }
    const auto record = information.generation_record(pid);
    if (!record) {
        return std::unexpected(CoalitionError::process(pid, record_error(record.error())));
    }
    return ProcessIdentity{record->unique_id, pid, record->pid_version};
}

// False means the generation is gone, either because the process exited or because another one now
// has its pid. An error means that the question could not be answered, so callers must not read it
// as absence.
std::expected<bool, CoalitionError> generation_present(const ProcessIdentity& identity,
                                                       ProcessInformation& information) {
    if (identity.pid <= 0) {
        return std::unexpected(
            CoalitionError::process(identity.pid, IoError::from_kind(IoErrorKind::InvalidInput)));
    }
    const auto record = information.generation_record(identity.pid);
    if (!record) {
        if (no_such_process(record.error())) {
            return false;
        }
        return std::unexpected(CoalitionError::process(identity.pid, record_error(record.error())));
    }
    return record->pid_version == identity.pid_version && record->unique_id == identity.unique_id;
}

}  // namespace halvern_macos::process::identity
