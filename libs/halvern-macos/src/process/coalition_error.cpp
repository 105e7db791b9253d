// The factories and texts of the coalition error.
#include "halvern_macos/process/coalition_error.hpp"

#include "halvern_sys/kind_text.hpp"

namespace halvern_macos::process::coalition {

using halvern_sys::IoError;

namespace {

using Kind = CoalitionError::Kind;

// Each text's placeholders are filled by name from the fields that message() passes. For example,
// record_size(7, 40, 32) reads "process 7 returned 32 coalition bytes instead of 40".
constexpr auto kTexts = std::to_array<halvern_sys::KindText<Kind>>({
    {Kind::AccountingUnavailable, "AccountingUnavailable",
     "coalition resource accounting is unavailable"},
    {Kind::Process, "Process", "failed to inspect process {pid}: {cause}"},
    {Kind::RecordSize, "RecordSize",
     "process {pid} returned {actual} coalition bytes instead of {expected}"},
    {Kind::MissingMembership, "MissingMembership",
     "process {pid} did not have a resource coalition"},
    {Kind::HelperChanged, "HelperChanged",
     "the helper generation changed while acquiring its coalition"},
    {Kind::ApplicationChanged, "ApplicationChanged",
     "the authenticated application generation changed while acquiring the coalition"},
    {Kind::WrongCleanupOwner, "WrongCleanupOwner",
     "only the executing helper may exclude itself from coalition cleanup"},
    {Kind::SharedApplicationCoalition, "SharedApplicationCoalition",
     "the helper shares the application's coalition"},
    {Kind::Accounting, "Accounting", "failed to read coalition {id} accounting: {cause}"},
    {Kind::InconsistentAccounting, "InconsistentAccounting",
     "coalition {id} has more exited tasks ({exited}) than started tasks ({started})"},
    {Kind::Enumeration, "Enumeration", "failed to enumerate native processes: {cause}"},
    {Kind::SnapshotSize, "SnapshotSize",
     "the native PID snapshot exceeds the representable buffer size"},
    {Kind::SnapshotAllocation, "SnapshotAllocation",
     "could not allocate the PID snapshot: {cause}"},
    {Kind::Signal, "Signal", "failed to signal owned process {pid}: {cause}"},
});
// These are the seven names that message() supplies, so a text with a new placeholder needs its
// name both here and there.
static_assert(halvern_sys::well_formed(kTexts, {"pid", "expected", "actual", "id", "started",
                                                "exited", "cause"}));

}  // namespace

// The pid is kept as given, even when it is zero or negative: the identity checks reject such a
// pid with InvalidInput and still report it here.
CoalitionError CoalitionError::process(std::int32_t pid, IoError source) {
    CoalitionError error(Kind::Process);
    error.pid_ = pid;
    error.source_ = std::move(source);
    return error;
}

// Both sizes have the same type, so swapped arguments would compile and turn the message around;
// the expected size comes first.
CoalitionError CoalitionError::record_size(std::int32_t pid, std::size_t expected,
                                           std::size_t actual) {
    CoalitionError error(Kind::RecordSize);
    error.pid_ = pid;
    error.expected_ = expected;
    error.actual_ = actual;
    return error;
}

// Used for a coalition id of 0 and also for a helper whose cgroup path is not the one its label
// gives. Neither has a system error, so no source is set.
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

// Started comes before exited, as in the message. Started 3 and exited 4 is rejected by the
// caller, since a group cannot lose more tasks than it gained.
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

// A failed allocation brings no system error code, so the source is made from the OutOfMemory kind
// to give {cause} a text.
CoalitionError CoalitionError::snapshot_allocation() {
    CoalitionError error(Kind::SnapshotAllocation);
    error.source_ = IoError::from_kind(halvern_sys::IoErrorKind::OutOfMemory);
    return error;
}

// A process that is already gone does not end up here: the kill pass counts that result as success
// and reports the other failures.
CoalitionError CoalitionError::signal(std::int32_t pid, IoError source) {
    CoalitionError error(Kind::Signal);
    error.pid_ = pid;
    error.source_ = std::move(source);
    return error;
}

// All fields are passed whatever the kind, and the text picked by kind_ uses those it names. Kinds
// without a source give an empty cause instead of reading an empty optional.
std::string CoalitionError::message() const {
    return halvern_sys::render(
        kTexts, kind_, halvern_sys::field("pid", pid_), halvern_sys::field("expected", expected_),
        halvern_sys::field("actual", actual_), halvern_sys::field("id", id_),
        halvern_sys::field("started", started_), halvern_sys::field("exited", exited_),
        halvern_sys::field("cause", source_ ? source_->message() : ""));
}

}  // namespace halvern_macos::process::coalition
