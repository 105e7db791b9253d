/*
 * Carries a failure of the identity and coalition code as a value: a kind, plus the numbers and
 * system error that belong to it. Errors are made through one static factory per kind, because the
 * constructor from a kind is private. All kinds share one flat set of fields, so a caller checks
 * kind() before trusting a detail. LaunchError wraps the whole object under its own Coalition
 * kind.
 */
#pragma once

// CoalitionError, the error of the identity and coalition code.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "halvern_sys/io_error.hpp"

namespace halvern_macos::process::coalition {

// The error of process identity and coalition handling.
class CoalitionError {
  public:
    enum class Kind {
        AccountingUnavailable,
        Process,
        RecordSize,
        MissingMembership,
        HelperChanged,
        ApplicationChanged,
        WrongCleanupOwner,
        SharedApplicationCoalition,
        Accounting,
        InconsistentAccounting,
        Enumeration,
        SnapshotSize,
        SnapshotAllocation,
        Signal,
    };

    static CoalitionError accounting_unavailable() {
        return CoalitionError(Kind::AccountingUnavailable);
    }
    static CoalitionError process(std::int32_t pid, halvern_sys::IoError source);
    static CoalitionError record_size(std::int32_t pid, std::size_t expected, std::size_t actual);
    static CoalitionError missing_membership(std::int32_t pid);
    // Sets the kind alone, so pid() on this error answers 0 rather than the helper's process id.
    static CoalitionError helper_changed() { return CoalitionError(Kind::HelperChanged); }
    static CoalitionError application_changed() { return CoalitionError(Kind::ApplicationChanged); }
    static CoalitionError wrong_cleanup_owner() { return CoalitionError(Kind::WrongCleanupOwner); }
    static CoalitionError shared_application_coalition() {
        return CoalitionError(Kind::SharedApplicationCoalition);
    }
    static CoalitionError accounting(std::uint64_t id, halvern_sys::IoError source);
    // All three arguments have the same type, so a swapped call still compiles; the order is id,
    // started, exited.
    static CoalitionError inconsistent_accounting(std::uint64_t id, std::uint64_t started,
                                                  std::uint64_t exited);
    static CoalitionError enumeration(halvern_sys::IoError source);
    static CoalitionError snapshot_size() { return CoalitionError(Kind::SnapshotSize); }
    // The allocation failure is carried as an out-of-memory error.
    static CoalitionError snapshot_allocation();
    static CoalitionError signal(std::int32_t pid, halvern_sys::IoError source);

    Kind kind() const { return kind_; }
    std::int32_t pid() const { return pid_; }
    std::size_t expected() const { return expected_; }
    std::size_t actual() const { return actual_; }
    std::uint64_t id() const { return id_; }
    std::uint64_t started() const { return started_; }
    std::uint64_t exited() const { return exited_; }
    // The underlying error of Process, Accounting, Enumeration, SnapshotAllocation and Signal.
    const halvern_sys::IoError* cause() const { return source_ ? &*source_ : nullptr; }

    std::string message() const;

  private:
    // Leaves every detail at its default; a factory with details has to fill them in afterwards.
    explicit CoalitionError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::int32_t pid_ = 0;
    std::size_t expected_ = 0;
    std::size_t actual_ = 0;
    std::uint64_t id_ = 0;
    std::uint64_t started_ = 0;
    std::uint64_t exited_ = 0;
    // Empty unless a cause was stored, which makes cause() null. That pointer refers into this
    // object, so it must not outlive the error.
    std::optional<halvern_sys::IoError> source_;
};

}  // namespace halvern_macos::process::coalition
