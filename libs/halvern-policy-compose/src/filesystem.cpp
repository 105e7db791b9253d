/*
 * Combines a requested filesystem policy with a ceiling without merging their rules. A path query
 * asks both sides, the requested one first, and meet() reduces the two answers to what both
 * permit. Queries go straight to the policy or through an EffectiveFilesystemDecisions bound to
 * one context, and both ways require the context's identity to match the policy's. The same two
 * sides are also summarised into the features a backend must support and lowered into a form with
 * a single glob scan depth.
 */
#include "halvern_policy_compose/filesystem.hpp"

#include <algorithm>

#include "halvern_sys/try.hpp"

namespace halvern_policy_compose::filesystem {

namespace {

using halvern_policy::AccessMode;
using halvern_policy::filesystem::FilesystemRule;
using halvern_policy::path::PathPattern;
using halvern_policy::path::PathSelector;
using halvern_policy::path::PathSelectorKind;

// Exactly one of target_selector() and target_pattern() is non-null for a rule, so callers test
// the pointer instead of is_glob(). The pointer refers into the rule and lives no longer than it.
const PathSelector* target_selector(const FilesystemRule& rule) {
    return rule.target.is_glob() ? nullptr : &rule.target.selector();
}

const PathPattern* target_pattern(const FilesystemRule& rule) {
    return rule.target.is_glob() ? &rule.target.glob() : nullptr;
}

// Only sets flags and never clears one, so results from several rules and from both sides add up
// in the same object.
void note_selector_kind(PathSelectorKind kind, FilesystemRequirements& out) {
    switch (kind) {
        case PathSelectorKind::Absolute:
            out.absolute_scopes = true;
            break;
        case PathSelectorKind::WorkspaceRoot:
            out.workspace_scopes = true;
            break;
        case PathSelectorKind::Root:
            out.root_scopes = true;
            break;
        case PathSelectorKind::Minimal:
            out.minimal_scopes = true;
            break;
        case PathSelectorKind::Tmpdir:
            out.tmpdir_scopes = true;
            break;
        case PathSelectorKind::SlashTmp:
            out.conventional_temporary_scopes = true;
            break;
    }
}

// Each assignment keeps what is already in out, so calling this for the requested side and then
// the ceiling gives the union of their needs.
void note_side(const FilesystemPolicy& side, FilesystemRequirements& out) {
    out.scopes = out.scopes || !side.rules.empty();
    out.protected_paths = out.protected_paths || !side.protected_relative_paths.empty();
    for (const FilesystemRule& rule : side.rules) {
        if (const PathSelector* selector = target_selector(rule)) {
            out.selector_rules = true;
            note_selector_kind(selector->kind(), out);
        } else if (const PathPattern* pattern = target_pattern(rule)) {
            out.globs = true;
            // A glob has no selector kind, so its scope comes from the pattern itself: an absolute
            // glob needs absolute scopes, any other needs workspace scopes.
            out.deny_globs = out.deny_globs || rule.access == AccessMode::Deny;
            (pattern->is_absolute() ? out.absolute_scopes : out.workspace_scopes) = true;
        }
        out.read_only_subpaths = out.read_only_subpaths || !rule.read_only_subpaths.empty();
        // Subpaths carry selectors of their own, which may need a scope the rule's target does
        // not. They are counted for glob rules as well as selector rules.
        for (const PathSelector& subpath : rule.read_only_subpaths) {
            note_selector_kind(subpath.kind(), out);
        }
    }
}

// Globs with any other access are ignored, because only deny globs affect the scan depth worked
// out in lowering().
bool has_deny_glob(const FilesystemPolicy& side) {
    return std::any_of(side.rules.begin(), side.rules.end(), [](const FilesystemRule& rule) {
        return target_pattern(rule) != nullptr && rule.access == AccessMode::Deny;
    });
}

// The meet of the requested side's decision and the ceiling's, asked only once the requested
// side has decided; either side's error is the answer.
template <typename Ceiling>
std::expected<AccessDecision, CompositionError> met(
    std::expected<AccessDecision, halvern_policy::PolicyError> requested, Ceiling&& ceiling) {
    const auto evaluated = [](halvern_policy::PolicyError error) {
        return CompositionError::policy_evaluation(CompositionBoundary::Filesystem,
                                                   std::move(error));
    };
    const AccessDecision first = HALVERN_TRY(std::move(requested), evaluated);
    const AccessDecision second = HALVERN_TRY(ceiling(), evaluated);
    return meet(first, second);
}

}  // namespace

// Gives the stricter of two decisions, except that External is not ranked against the others: it
// holds only when both sides say it. Write with Read gives Read, Read with Deny gives Deny, and
// External with Write gives Deny. The result is the same if the arguments are swapped.
AccessDecision meet(AccessDecision requested, AccessDecision ceiling) {
    // Tested first so that a mix with External ends in Deny; otherwise External with Write would
    // fall through to Read.
    if (requested == AccessDecision::External || ceiling == AccessDecision::External) {
        return requested == ceiling ? AccessDecision::External : AccessDecision::Deny;
    }
    if (requested == AccessDecision::Deny || ceiling == AccessDecision::Deny) {
        return AccessDecision::Deny;
    }
    if (requested == AccessDecision::Write && ceiling == AccessDecision::Write) {
        return AccessDecision::Write;
    }
    // Neither side is External or Deny here and they are not both Write, so at least one of them
    // stops short of Write.
    return AccessDecision::Read;
}

std::expected<AccessDecision, CompositionError> EffectiveFilesystemPolicy::access_for_path(
    std::string_view path, const context::EffectivePathContext& context) const {
    // A context made for another sandbox may hold roots that this sandbox's ceiling would have
    // dropped, so it is refused before either side is asked.
    if (!(context.identity() == identity_)) {
        return std::unexpected(CompositionError::path_context_mismatch());
    }
    return met(requested_.access_for_path(path, context.context()),
               [&] { return ceiling_.access_for_path(path, context.context()); });
}

EffectiveFilesystemDecisions EffectiveFilesystemPolicy::decisions(
    const context::EffectivePathContext& context) const {
    return EffectiveFilesystemDecisions(*this, context);
}

// A constructor cannot return an error, so a mismatch is only recorded here and both evaluators
// are still built. access_for_path() then reports it on each query.
EffectiveFilesystemDecisions::EffectiveFilesystemDecisions(
    const EffectiveFilesystemPolicy& policy, const context::EffectivePathContext& context)
    : context_matches_(context.identity() == policy.identity()),
      requested_(policy.requested(), context.context()),
      ceiling_(policy.ceiling(), context.context()) {}

std::expected<AccessDecision, CompositionError> EffectiveFilesystemDecisions::access_for_path(
    std::string_view path) const {
    if (!context_matches_) {
        return std::unexpected(CompositionError::path_context_mismatch());
    }
    return met(requested_.access_for_path(path), [&] { return ceiling_.access_for_path(path); });
}

// The mode is Unrestricted or External only when both sides agree on it. Unrestricted with
// External becomes Restricted, as does a pair with a Restricted side. The feature flags are
// gathered from both sides whatever the mode turns out to be.
FilesystemRequirements EffectiveFilesystemPolicy::requirements() const {
    FilesystemRequirements out;
    note_side(requested_, out);
    note_side(ceiling_, out);
    if (requested_.mode == FilesystemMode::Unrestricted &&
        ceiling_.mode == FilesystemMode::Unrestricted) {
        out.mode = FilesystemMode::Unrestricted;
    } else if (requested_.mode == FilesystemMode::External &&
               ceiling_.mode == FilesystemMode::External) {
        out.mode = FilesystemMode::External;
    } else {
        out.mode = FilesystemMode::Restricted;
    }
    return out;
}

// Passes both policies on separately and picks one scan depth for them. A side without a deny glob
// has no say in the depth, and with no deny glob on either side it stays 0.
FilesystemLowering EffectiveFilesystemPolicy::lowering() const {
    const bool requested_globs = has_deny_glob(requested_);
    const bool ceiling_globs = has_deny_glob(ceiling_);
    std::uint64_t depth = 0;
    if (requested_globs && ceiling_globs) {
        // Either side asking for an unbounded scan wins; otherwise the deeper scan covers both.
        const std::uint64_t a = requested_.glob_scan_max_depth;
        const std::uint64_t b = ceiling_.glob_scan_max_depth;
        // Depths 3 and 5 give 5, while 3 and 0 give 0. A plain maximum would turn the second pair
        // into 3 and cut the unbounded scan short.
        depth = (a == 0 || b == 0) ? 0 : std::max(a, b);
    } else if (requested_globs) {
        depth = requested_.glob_scan_max_depth;
    } else if (ceiling_globs) {
        depth = ceiling_.glob_scan_max_depth;
    }
    return FilesystemLowering{requested_, ceiling_, depth};
}

}  // namespace halvern_policy_compose::filesystem
