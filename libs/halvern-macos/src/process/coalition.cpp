// Adopting the helper's coalition and killing its members until it is empty.
#include "halvern_macos/process/coalition.hpp"

#include <unistd.h>

#include <csignal>
#include <new>
#include <vector>

#include "halvern_platform/cgroup.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_macos::process::coalition {

using halvern_platform::CoalitionRecord;
using halvern_platform::RecordFailure;
using halvern_sys::IoError;
using halvern_sys::IoErrorKind;

namespace {

// Sizes of the kernel records the checks are phrased in.
constexpr std::size_t coalition_record_size = 40;

constexpr std::size_t initial_snapshot_room = 64;
constexpr std::size_t maximum_snapshot_room = std::size_t{1} << 28;

std::expected<CoalitionRecord, CoalitionError> membership(std::int32_t pid,
                                                          ProcessInformation& information) {
    auto record = information.coalition_record(pid);
    if (!record) {
        const RecordFailure& failure = record.error();
        if (failure.size_mismatch) {
            return std::unexpected(
                CoalitionError::record_size(pid, coalition_record_size, failure.size));
        }
        return std::unexpected(CoalitionError::process(pid, IoError::from_os(failure.error)));
    }
    if (record->id == 0) {
        return std::unexpected(CoalitionError::missing_membership(pid));
    }
    return std::move(*record);
}

// All process ids, listed again with twice the room until the list fits.
std::expected<std::vector<std::int32_t>, CoalitionError> snapshot_pids(
    ProcessInformation& information) {
    std::size_t room = initial_snapshot_room;
    for (;;) {
        std::vector<std::int32_t> pids;
        try {
            pids.resize(room);
        } catch (const std::bad_alloc&) {
            return std::unexpected(CoalitionError::snapshot_allocation());
        }
        const auto count = information.list_pids(pids);
        if (!count) {
            return std::unexpected(CoalitionError::enumeration(IoError::from_os(count.error())));
        }
        if (*count < room) {
            pids.resize(*count);
            return pids;
        }
        if (room > maximum_snapshot_room / 2) {
            return std::unexpected(CoalitionError::snapshot_size());
        }
        room *= 2;
    }
}

bool same_generation(const halvern_platform::GenerationRecord& first,
                     const halvern_platform::GenerationRecord& second) {
    return first.pid_version == second.pid_version && first.unique_id == second.unique_id;
}

}  // namespace

std::expected<Coalition, CoalitionError> Coalition::from_authenticated_helper(
    const ProcessIdentity& helper, std::string_view label, ProcessInformation& information) {
    auto application = HALVERN_TRY(identity::current_identity(information));
    return adopt(helper, application, label, information);
}

std::expected<Coalition, CoalitionError> Coalition::adopt(const ProcessIdentity& helper,
                                                          const ProcessIdentity& application,
                                                          std::string_view label,
                                                          ProcessInformation& information) {
    if (!information.accounting_available()) {
        return std::unexpected(CoalitionError::accounting_unavailable());
    }
    const auto application_coalition = HALVERN_TRY(membership(application.pid, information));
    const auto helper_coalition = HALVERN_TRY(membership(helper.pid, information));
    if (application_coalition.id == helper_coalition.id) {
        return std::unexpected(CoalitionError::shared_application_coalition());
    }
    if (helper_coalition.path != halvern_platform::job_cgroup_path(::geteuid(), label)) {
        return std::unexpected(CoalitionError::missing_membership(helper.pid));
    }
    // Opened before the generations are confirmed, so the handle is the helper's own cgroup.
    auto handle = information.open_coalition(helper_coalition);
    if (!handle) {
        return std::unexpected(CoalitionError::process(helper.pid, std::move(handle.error())));
    }
    const auto helper_present = HALVERN_TRY(identity::generation_present(helper, information));
    if (!helper_present) {
        return std::unexpected(CoalitionError::helper_changed());
    }
    const auto application_present =
        HALVERN_TRY(identity::generation_present(application, information));
    if (!application_present) {
        return std::unexpected(CoalitionError::application_changed());
    }
    return Coalition(helper, std::move(*handle), information);
}

std::expected<bool, CoalitionError> Coalition::terminate_round() const {
    // The kernel's own kill pass reaches members that fork while the snapshot is walked; the
    // per-generation pass below stays the guarantee. Its result is judged by the count.
    information_->kill_coalition(handle_);
    HALVERN_TRY(kill_members());
    return count();
}

bool Coalition::in_this_coalition(std::int32_t pid) const {
    const auto record = information_->coalition_record(pid);
    return record && record->id != 0 && record->id == handle_.id();
}

std::expected<void, CoalitionError> Coalition::kill_members() const {
    auto pids = HALVERN_TRY(snapshot_pids(*information_));
    for (const std::int32_t pid : pids) {
        if (pid <= 0) {
            continue;
        }
        // Members may exit at any moment: a process that cannot be inspected is skipped.
        // Nearly every process of the system is no member: one look at its coalition settles
        // that, and only members go through the checks below.
        if (!in_this_coalition(pid)) {
            continue;
        }
        const auto first = information_->generation_record(pid);
        if (!first) {
            continue;
        }
        if (!in_this_coalition(pid)) {
            continue;
        }
        // Only a generation seen unchanged on both sides of the membership read is a member.
        const auto second = information_->generation_record(pid);
        if (!second || !same_generation(*first, *second)) {
            continue;
        }
        const auto result = information_->signal_generation(pid, first->pid_version, SIGKILL);
        if (!result) {
            return std::unexpected(
                CoalitionError::signal(pid, IoError::from_kind(IoErrorKind::Unsupported)));
        }
        if (*result != 0 && *result != halvern_platform::no_such_process) {
            return std::unexpected(CoalitionError::signal(pid, IoError::from_os(*result)));
        }
    }
    return {};
}

std::expected<bool, CoalitionError> Coalition::count() const {
    if (!information_->accounting_available()) {
        return std::unexpected(CoalitionError::accounting_unavailable());
    }
    const auto usage = information_->coalition_usage(handle_);
    if (!usage) {
        if (usage.error() == halvern_platform::no_such_process) {
            return true;
        }
        return std::unexpected(
            CoalitionError::accounting(handle_.id(), IoError::from_os(usage.error())));
    }
    if (usage->exited > usage->started) {
        return std::unexpected(
            CoalitionError::inconsistent_accounting(handle_.id(), usage->started, usage->exited));
    }
    return usage->started == usage->exited;
}

}  // namespace halvern_macos::process::coalition
