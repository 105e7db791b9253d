#pragma once

// The helper's resource coalition and its teardown rounds.
#include <cstdint>
#include <expected>
#include <string_view>

#include "halvern_macos/process/coalition_error.hpp"
#include "halvern_macos/process/identity.hpp"
#include "halvern_platform/process_information.hpp"

namespace halvern_macos::process::coalition {

using halvern_platform::ProcessInformation;
using identity::ProcessIdentity;

// The helper's resource coalition: the helper and everything it started. Teardown kills its
// members round by round until its accounting shows no live task; nothing outside it is touched.
class Coalition {
  public:
    // The application's identity, then adopt.
    static std::expected<Coalition, CoalitionError> from_authenticated_helper(
        const ProcessIdentity& helper, std::string_view label,
        ProcessInformation& information = halvern_platform::system_process_information());

    // The helper's coalition, which must differ from the application's. `label` is the helper's
    // job label: the helper must sit in the very cgroup the job launcher made for that label, so
    // that a peer in any other cgroup can never make teardown kill a foreign group.
    static std::expected<Coalition, CoalitionError> adopt(
        const ProcessIdentity& helper, const ProcessIdentity& application, std::string_view label,
        ProcessInformation& information = halvern_platform::system_process_information());

    // One pass: kill every member, then count. True when the coalition is empty; the round that
    // kills the last members usually answers false, the next one true.
    std::expected<bool, CoalitionError> terminate_round() const;

    const ProcessIdentity& helper() const { return helper_; }
    std::uint64_t id() const { return handle_.id(); }

  private:
    Coalition(ProcessIdentity helper, halvern_platform::CoalitionHandle handle,
              ProcessInformation& information)
        : helper_(helper), handle_(std::move(handle)), information_(&information) {}

    // Whether `pid` can be inspected and belongs to this coalition.
    bool in_this_coalition(std::int32_t pid) const;
    std::expected<void, CoalitionError> kill_members() const;
    std::expected<bool, CoalitionError> count() const;

    ProcessIdentity helper_;
    halvern_platform::CoalitionHandle handle_;
    ProcessInformation* information_;
};

}  // namespace halvern_macos::process::coalition
