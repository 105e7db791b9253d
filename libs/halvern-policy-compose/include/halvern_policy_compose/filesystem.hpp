#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "halvern_policy/filesystem.hpp"
#include "halvern_policy/filesystem_decisions.hpp"
#include "halvern_policy_compose/context.hpp"
#include "halvern_policy_compose/error.hpp"

namespace halvern_policy_compose::filesystem {

using halvern_policy::filesystem::AccessDecision;
using halvern_policy::filesystem::FilesystemMode;
using halvern_policy::filesystem::FilesystemPolicy;

// What enforcing a filesystem pair takes: each flag holds when it holds on either side; the
// mode is the meet of the two modes.
struct FilesystemRequirements {
    bool scopes = false;
    bool absolute_scopes = false;
    bool workspace_scopes = false;
    bool root_scopes = false;
    bool minimal_scopes = false;
    bool tmpdir_scopes = false;
    bool conventional_temporary_scopes = false;
    bool globs = false;
    bool deny_globs = false;
    bool read_only_subpaths = false;
    bool selector_rules = false;
    bool protected_paths = false;
    FilesystemMode mode = FilesystemMode::Restricted;

    bool operator==(const FilesystemRequirements&) const = default;
};

// What a backend's filesystem plan lowers: both sides, borrowed from the sandbox, and the scan
// depth for deny globs (0 = unbounded).
struct FilesystemLowering {
    const FilesystemPolicy& requested;
    const FilesystemPolicy& ceiling;
    std::uint64_t glob_scan_max_depth;
};

class EffectiveFilesystemPolicy;

// The decisions of both sides under one path context, for a caller that asks about many paths;
// each answer is exactly that of EffectiveFilesystemPolicy::access_for_path with that context.
// Borrows the policy and the context, which must outlive it.
class EffectiveFilesystemDecisions {
  public:
    std::expected<AccessDecision, CompositionError> access_for_path(std::string_view path) const;

  private:
    friend class EffectiveFilesystemPolicy;

    EffectiveFilesystemDecisions(const EffectiveFilesystemPolicy& policy,
                                 const context::EffectivePathContext& context);

    // A context made for another composition is refused at every question, as it is one by one.
    bool context_matches_;
    halvern_policy::filesystem::FilesystemDecisions requested_;
    halvern_policy::filesystem::FilesystemDecisions ceiling_;
};

// The two normalised filesystem policies of a composed sandbox and the sandbox's identity.
class EffectiveFilesystemPolicy {
  public:
    EffectiveFilesystemPolicy(FilesystemPolicy requested, FilesystemPolicy ceiling,
                              context::ContextIdentity identity)
        : requested_(std::move(requested)),
          ceiling_(std::move(ceiling)),
          identity_(std::move(identity)) {}

    const FilesystemPolicy& requested() const { return requested_; }
    const FilesystemPolicy& ceiling() const { return ceiling_; }
    const context::ContextIdentity& identity() const { return identity_; }

    // The meet of both sides' decisions; a context made for another composition is refused.
    std::expected<AccessDecision, CompositionError> access_for_path(
        std::string_view path, const context::EffectivePathContext& context) const;
    // The same decisions, indexed once for many paths under `context`.
    EffectiveFilesystemDecisions decisions(const context::EffectivePathContext& context) const;
    FilesystemRequirements requirements() const;
    FilesystemLowering lowering() const;

  private:
    FilesystemPolicy requested_;
    FilesystemPolicy ceiling_;
    context::ContextIdentity identity_;
};

// The meet of two decisions: deny wins, a grant needs both sides, and an external answer needs
// both sides to be external.
AccessDecision meet(AccessDecision requested, AccessDecision ceiling);

}  // namespace halvern_policy_compose::filesystem
