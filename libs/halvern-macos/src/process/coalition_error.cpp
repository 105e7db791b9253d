// The factories and texts of the coalition error.
#include "halvern_macos/process/coalition_error.hpp"

#include <fmt/format.h>

namespace halvern_macos::process::coalition {

using halvern_sys::IoError;

CoalitionError CoalitionError::process(std::int32_t pid, IoError source) {
    CoalitionError error(Kind::Process);
    error.pid_ = pid;
    error.source_ = std::move(source);
    return error;
}

CoalitionError CoalitionError::record_size(std::int32_t pid, std::size_t expected,
                                           std::size_t actual) {
    CoalitionError error(Kind::RecordSize);
    error.pid_ = pid;
    error.expected_ = expected;
    error.actual_ = actual;
    return error;
}

CoalitionError CoalitionError::missing_membership(std::int32_t pid) {
    CoalitionError error(Kind::MissingMembership);
    error.pid_ = pid;
    return error;
}

CoalitionError CoalitionError::accounting(std::uint64_t id, IoError source) {
    CoalitionError error(Kind::Accounting);
    error.id_ = id;
    error.source_ = std::move(source);
    return error;
}

CoalitionError CoalitionError::inconsistent_accounting(std::uint64_t id, std::uint64_t started,
                                                       std::uint64_t exited) {
    CoalitionError error(Kind::InconsistentAccounting);
    error.id_ = id;
    error.started_ = started;
    error.exited_ = exited;
    return error;
}

CoalitionError CoalitionError::enumeration(IoError source) {
    CoalitionError error(Kind::Enumeration);
    error.source_ = std::move(source);
    return error;
}

CoalitionError CoalitionError::snapshot_allocation() {
    CoalitionError error(Kind::SnapshotAllocation);
    error.source_ = IoError::from_kind(halvern_sys::IoErrorKind::OutOfMemory);
    return error;
}

CoalitionError CoalitionError::signal(std::int32_t pid, IoError source) {
    CoalitionError error(Kind::Signal);
    error.pid_ = pid;
    error.source_ = std::move(source);
    return error;
}

std::string CoalitionError::message() const {
    const auto source = [this] { return source_ ? source_->message() : std::string(); };
    switch (kind_) {
        case Kind::AccountingUnavailable:
            return "coalition resource accounting is unavailable";
        case Kind::Process:
            return fmt::format("failed to inspect process {}: {}", pid_, source());
        case Kind::RecordSize:
            return fmt::format("process {} returned {} coalition bytes instead of {}", pid_,
                               actual_, expected_);
        case Kind::MissingMembership:
            return fmt::format("process {} did not have a resource coalition", pid_);
        case Kind::HelperChanged:
            return "the helper generation changed while acquiring its coalition";
        case Kind::ApplicationChanged:
            return "the authenticated application generation changed while acquiring the "
                   "coalition";
        case Kind::WrongCleanupOwner:
            return "only the executing helper may exclude itself from coalition cleanup";
        case Kind::SharedApplicationCoalition:
            return "the helper shares the application's coalition";
        case Kind::Accounting:
            return fmt::format("failed to read coalition {} accounting: {}", id_, source());
        case Kind::InconsistentAccounting:
            return fmt::format("coalition {} has more exited tasks ({}) than started tasks ({})",
                               id_, exited_, started_);
        case Kind::Enumeration:
            return fmt::format("failed to enumerate native processes: {}", source());
        case Kind::SnapshotSize:
            return "the native PID snapshot exceeds the representable buffer size";
        case Kind::SnapshotAllocation:
            return fmt::format("could not allocate the PID snapshot: {}", source());
        case Kind::Signal:
            return fmt::format("failed to signal owned process {}: {}", pid_, source());
    }
    return {};
}

}  // namespace halvern_macos::process::coalition
