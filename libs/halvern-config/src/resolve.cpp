#include "halvern_config/resolve.hpp"

#include <set>

#include "halvern_config/merge.hpp"

namespace halvern_config::resolve {

namespace {

// The profiles to merge: a post-order of the inheritance graph, parents in `inherits` order, an
// ancestor reached twice taken once. Iterative, so a long chain cannot exhaust the stack.
std::expected<std::vector<std::string>, ConfigError> inheritance_order(
    const std::map<std::string, model::RawProfile>& profiles, const std::string& name) {
    std::vector<ResolveFrame> stack{{name, 0}};
    std::vector<std::string> path{name};
    std::map<std::string, std::size_t> visiting{{name, 0}};
    std::set<std::string> done;
    std::vector<std::string> order;
    while (!stack.empty()) {
        ResolveFrame& top = stack.back();
        const auto& inherits = profiles.at(top.name).inherits;
        if (top.next_parent < inherits.size()) {
            const std::string& parent = inherits[top.next_parent++];
            if (done.contains(parent))
                continue;
            if (const auto seen = visiting.find(parent); seen != visiting.end()) {
                std::vector<std::string> cycle(path.begin() + static_cast<long>(seen->second),
                                               path.end());
                cycle.push_back(parent);
                return std::unexpected(ConfigError::inheritance_cycle(std::move(cycle)));
            }
            if (!profiles.contains(parent))
                return std::unexpected(ConfigError::unknown_profile(parent));
            visiting.emplace(parent, path.size());
            path.push_back(parent);
            stack.push_back({parent, 0});
            continue;
        }
        std::string finished = std::move(top.name);
        stack.pop_back();
        visiting.erase(finished);
        path.pop_back();
        done.insert(finished);
        order.push_back(std::move(finished));
    }
    return order;
}

}  // namespace

std::expected<ResolvedProfile, ConfigError> resolve_with_platform(
    const std::map<std::string, model::RawProfile>& profiles, std::string_view name,
    model::PlatformId platform) {
    const std::string requested(name);
    if (!profiles.contains(requested))
        return std::unexpected(ConfigError::unknown_profile(requested));
    auto order = inheritance_order(profiles, requested);
    if (!order)
        return std::unexpected(std::move(order.error()));

    merge::ProfileMerger merger(platform == model::PlatformId::Windows);
    for (const auto& profile : *order)
        merger.apply(profiles.at(profile), platform);
    const model::RawPlatformProfile merged = std::move(merger).finish();

    auto policy =
        build::build_policy(merged.filesystem, merged.network, merged.local_ipc, requested);
    if (!policy)
        return std::unexpected(std::move(policy.error()));
    auto command = build::build_command(merged.command, requested);
    if (!command)
        return std::unexpected(std::move(command.error()));
    auto gateway = build::build_gateway_config(
        merged.network ? merged.network->gateway : std::nullopt, requested);
    if (!gateway)
        return std::unexpected(std::move(gateway.error()));

    ResolvedProfile resolved{.workspace_roots = {},
                             .executable_roots = {},
                             .policy = std::move(*policy),
                             .description = merged.description,
                             .command = std::move(*command),
                             .gateway = *gateway};
    for (const auto& [root, flag] : merged.workspace_roots) {
        if (flag)
            resolved.workspace_roots.push_back(root);
    }
    if (merged.runtime)
        resolved.executable_roots = merged.runtime->executable_roots;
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
