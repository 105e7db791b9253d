/*
 * Resolves a named profile for one target platform into the settings a launch uses. The
 * inheritance graph is flattened so that each ancestor precedes the profiles inheriting from it,
 * one merger takes the profiles in that order, and the policy, command and gateway are built from
 * the merged result. The first error at any step ends the work and is returned. The entry points
 * that take a Config, and the Config members, only forward to the one function that does this.
 */
#include "halvern_config/resolve.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "halvern_config/merge.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_config::resolve {

namespace {

using Profiles = std::map<std::string, model::RawProfile>;

// The profiles to merge: a post-order of the inheritance graph, parents in `inherits` order, an
// ancestor reached twice taken once. Iterative, so a long chain cannot exhaust the stack; the
// names it keeps are views of the profiles' own keys, which outlive the walk.
std::expected<std::vector<const model::RawProfile*>, ConfigError> inheritance_order(
    const Profiles& profiles, Profiles::const_iterator requested) {
    // `next_parent` is where the scan of `inherits` resumes once the parent pushed above this
    // frame has been finished and popped.
    struct Frame {
        Profiles::const_iterator profile;
        std::size_t next_parent = 0;
    };
    std::vector<Frame> stack{{requested, 0}};
    // Each profile on the stack, with its position there.
    std::unordered_map<std::string_view, std::size_t> visiting{{requested->first, 0}};
    // Profiles already in `order` together with all their ancestors; meeting one again needs no
    // second walk.
    std::unordered_set<std::string_view> done;
    std::vector<const model::RawProfile*> order;
    // If A inherits B and C, and both inherit D, the result is D, B, C, A: when C is expanded, D
    // is already done and is skipped.
    while (!stack.empty()) {
        Frame& top = stack.back();
        const auto& inherits = top.profile->second.inherits;
        if (top.next_parent < inherits.size()) {
            // The index advances before the push below, because push_back may reallocate the stack
            // and leave `top` dangling.
            const std::string& parent = inherits[top.next_parent++];
            if (done.contains(parent))
                continue;
            // A parent still on the stack is an ancestor of itself. With X, A, B on the stack and
            // B inheriting A, the reported cycle is A, B, A; X only leads to it and is left out.
            if (const auto seen = visiting.find(parent); seen != visiting.end()) {
                std::vector<std::string> cycle;
                for (std::size_t i = seen->second; i < stack.size(); ++i)
                    cycle.push_back(stack[i].profile->first);
                cycle.push_back(parent);
                return std::unexpected(ConfigError::inheritance_cycle(std::move(cycle)));
            }
            const auto found = profiles.find(parent);
            if (found == profiles.end())
                return std::unexpected(ConfigError::unknown_profile(parent));
            // The size before the push is the position the new frame will get.
            visiting.emplace(found->first, stack.size());
            stack.push_back({found, 0});
            continue;
        }
        // `top` refers to the frame being removed, so the pop comes last.
        visiting.erase(top.profile->first);
        done.insert(top.profile->first);
        order.push_back(&top.profile->second);
        stack.pop_back();
    }
    return order;
}

}  // namespace

std::expected<ResolvedProfile, ConfigError> resolve_with_platform(
    const std::map<std::string, model::RawProfile>& profiles, std::string_view name,
    model::PlatformId platform) {
    const std::string requested(name);
    const auto found = profiles.find(requested);
    if (found == profiles.end())
        return std::unexpected(ConfigError::unknown_profile(requested));
    const auto order = HALVERN_TRY(inheritance_order(profiles, found));

    merge::ProfileMerger merger(platform == model::PlatformId::Windows);
    for (const model::RawProfile* profile : order)
        merger.apply(*profile, platform);
    // Finishing consumes the merger, so it must come after the last apply.
    const model::RawPlatformProfile merged = std::move(merger).finish();

    // The builders receive the requested name, even where the value at fault was inherited.
    auto policy = HALVERN_TRY(
        build::build_policy(merged.filesystem, merged.network, merged.local_ipc, requested));
    auto command = HALVERN_TRY(build::build_command(merged.command, requested));
    const auto gateway = HALVERN_TRY(build::build_gateway_config(
        merged.network ? merged.network->gateway : std::nullopt, requested));

    ResolvedProfile resolved{.workspace_roots = {},
                             .executable_roots = {},
                             .policy = std::move(policy),
                             .description = merged.description,
                             .command = std::move(command),
                             .gateway = gateway};
    // Only roots flagged true are kept: {a: true, b: false} yields just a.
    for (const auto& [root, flag] : merged.workspace_roots) {
        if (flag)
            resolved.workspace_roots.push_back(root);
    }
    if (merged.runtime)
        resolved.executable_roots = merged.runtime->executable_roots;
    // Without an approval section these fields keep the initial values of ResolvedProfile. With
    // one, each missing value gets its own fallback, so a section that sets only `mode` still gets
    // Session and 10,000 ms.
    if (merged.approval) {
        resolved.approval_mode = merged.approval->mode.value_or(model::PermissionMode::Disabled);
        resolved.approval_persistence =
            merged.approval->persistence.value_or(model::ApprovalPersistence::Session);
        resolved.approval_timeout_ms = merged.approval->timeout_ms.value_or(10'000);
    }
    return resolved;
}

std::expected<ResolvedProfile, ConfigError> resolve_for_platform(const Config& config,
                                                                 std::string_view name,
                                                                 model::PlatformId platform) {
    return resolve_with_platform(config.profiles(), name, platform);
}

std::expected<ResolvedProfile, ConfigError> resolve_default_for_platform(
    const Config& config, model::PlatformId platform) {
    // Having no default is reported apart from naming a profile that does not exist.
    if (!config.default_profile())
        return std::unexpected(ConfigError::no_default_profile());
    return resolve_with_platform(config.profiles(), *config.default_profile(), platform);
}

std::expected<ResolvedProfile, ConfigError> Config::resolve_for_platform(
    std::string_view name, model::PlatformId platform) const {
    return resolve::resolve_for_platform(*this, name, platform);
}

std::expected<ResolvedProfile, ConfigError> Config::resolve_default_for_platform(
    model::PlatformId platform) const {
    return resolve::resolve_default_for_platform(*this, platform);
}

std::expected<ResolvedProfile, ConfigError> Config::resolve_with_platform(
    const std::map<std::string, model::RawProfile>& profiles, std::string_view name,
    model::PlatformId platform) {
    return resolve::resolve_with_platform(profiles, name, platform);
}

}  // namespace halvern_config::resolve
