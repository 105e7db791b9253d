/*
 * Folds configuration layers into one merged profile, with later layers winning over earlier ones.
 * Each apply() merges a profile's own settings and then its overlay for the chosen platform;
 * finish() writes out the environment names and gives up the result. Single settings are replaced
 * only when a layer gives them, while lists are merged by a normalized key, so a repeated entry
 * overrides instead of piling up. The key indexes kept beside merged_ must change together with
 * the lists they describe.
 */
#include "halvern_config/merge.hpp"

namespace halvern_config::merge {

namespace {

using halvern_path::PlatformPathKey;

// Replaces the entry at a known key's position, appends any other entry and records its key.
template <class T, class Positions, class KeyOf>
void merge_keyed(std::vector<T>& merged, Positions& positions, const std::vector<T>& layer,
                 KeyOf key_of) {
    // `positions` maps a key to its index in `merged`. With merged [a, b] and a layer [b2, c],
    // where b2 has the key of b, b2 takes index 1 and c is appended at index 2. A key repeated
    // within one layer follows the same path, so its last entry wins at the first one's position.
    for (const T& entry : layer) {
        // try_emplace records merged.size() before the push, which is the index the new entry is
        // about to get. For a known key it changes nothing and returns the old index.
        const auto [at, inserted] = positions.try_emplace(key_of(entry), merged.size());
        if (inserted) {
            merged.push_back(entry);
        } else {
            merged[at->second] = entry;
        }
    }
}

// An absent value means "inherit", so a layer can override an earlier setting through this
// function but cannot clear it.
template <class T>
void replace_if_given(std::optional<T>& merged, const std::optional<T>& layer) {
    if (layer)
        merged = layer;
}

// The merged section, made present (and empty) by the first layer that has it.
template <class T>
T& section(std::optional<T>& merged) {
    if (!merged)
        merged.emplace();
    return *merged;
}

}  // namespace

// Calls must run from the most general profile to the most specific, since each one overrides what
// came before. The overlay goes second for the same reason: it beats the base settings of its own
// profile, and a profile applied later beats both.
void ProfileMerger::apply(const model::RawProfile& profile,
                          std::optional<model::PlatformId> platform) {
    apply_layer(profile);
    if (!platform)
        return;
    if (const auto overlay = profile.platforms.find(*platform);
        overlay != profile.platforms.end()) {
        apply_layer(overlay->second);
    }
}

// A template because it serves both a whole profile and a platform overlay, which share the
// section names used here.
template <class Layer>
void ProfileMerger::apply_layer(const Layer& layer) {
    replace_if_given(merged_.description, layer.description);
    merge_workspace_roots(layer.workspace_roots);
    if (layer.filesystem)
        merge_filesystem(*layer.filesystem);
    // Network must be merged before local IPC. An external network mode drops the local IPC
    // settings gathered so far, and this order lets the ones given by the same layer survive.
    if (layer.network)
        merge_network(*layer.network);
    if (layer.local_ipc)
        merge_local_ipc(*layer.local_ipc);
    if (layer.command)
        merge_command(*layer.command);
    if (layer.approval) {
        auto& approval = section(merged_.approval);
        replace_if_given(approval.mode, layer.approval->mode);
        replace_if_given(approval.timeout_ms, layer.approval->timeout_ms);
        replace_if_given(approval.on_timeout, layer.approval->on_timeout);
        replace_if_given(approval.persistence, layer.approval->persistence);
    }
    if (layer.runtime) {
        merge_keyed(section(merged_.runtime).executable_roots, executable_root_positions_,
                    layer.runtime->executable_roots,
                    [&](const std::string& root) { return PlatformPathKey(root, windows_); });
    }
}

// The merged map is keyed by the root as written, so two spellings of one root would otherwise
// stand side by side with different flags. workspace_root_forms_ remembers which spelling is in
// the map for each path key, and the latest spelling replaces it.
void ProfileMerger::merge_workspace_roots(const std::map<std::string, bool>& roots) {
    for (const auto& [root, flag] : roots) {
        PlatformPathKey key(root, windows_);
        if (const auto known = workspace_root_forms_.find(key);
            known != workspace_root_forms_.end()) {
            // Erase before storing: if the spelling is unchanged, erasing afterwards would remove
            // the new entry.
            merged_.workspace_roots.erase(known->second);
        }
        merged_.workspace_roots[root] = flag;
        workspace_root_forms_.insert_or_assign(std::move(key), root);
    }
}

// The reset comes first and the layer's own settings after it, so whatever the resetting layer
// lists is still merged. A later layer that returns to Restricted starts from what was gathered
// since the reset, not from the older rules.
void ProfileMerger::merge_filesystem(const model::RawFilesystem& layer) {
    auto& merged = section(merged_.filesystem);
    if (layer.mode && *layer.mode != model::RawFilesystemMode::Restricted) {
        // Unrestricted and external policies hold no local settings: what earlier layers listed
        // no longer applies.
        merged.rules.clear();
        merged.additional_protected_paths.clear();
        merged.glob_scan_max_depth.reset();
        merged.security.reset();
        // The indexes go with the lists. A position left over from before, say 3, would make
        // merge_keyed write past the end of the emptied rules, and a leftover protected path key
        // would keep that path from being added again.
        rule_positions_.clear();
        protected_paths_.clear();
    }
    replace_if_given(merged.mode, layer.mode);
    replace_if_given(merged.glob_scan_max_depth, layer.glob_scan_max_depth);
    for (const auto& path : layer.additional_protected_paths) {
        // The first spelling of a protected path stays and later equal ones are dropped, whereas
        // rules are replaced by the latest entry.
        if (protected_paths_.insert(PlatformPathKey(path, windows_)).second) {
            merged.additional_protected_paths.push_back(path);
        }
    }
    if (layer.security) {
        // A layer whose flag tests false leaves an existing security section untouched; it only
        // makes an empty one where there is none.
        if (layer.security->dangerously_allow_git_write) {
            merged.security = layer.security;
        } else if (!merged.security) {
            merged.security.emplace();
        }
    }
    merge_keyed(
        merged.rules, rule_positions_, layer.rules,
        [&](const model::RawFilesystemRule& rule) { return filesystem_rule_key(rule, windows_); });
}

// Drops the section and both of its indexes together, so that the next merge_local_ipc() starts
// again at index 0.
void ProfileMerger::reset_local_ipc() {
    merged_.local_ipc.reset();
    ipc_socket_positions_.clear();
    pipe_positions_.clear();
}

void ProfileMerger::merge_network(const model::RawNetwork& layer) {
    auto& merged = section(merged_.network);
    // A layer without a mode compares unequal to External, so it never triggers the reset, even
    // when an earlier layer chose External.
    if (layer.mode == model::RawNetworkMode::External) {
        // An externally enforced network carries no local settings; the gateway limits stay.
        merged.domains.clear();
        merged.unix_sockets.clear();
        merged.domain_mode.reset();
        merged.unix_socket_mode.reset();
        merged.local_network_access.reset();
        domain_positions_.clear();
        network_socket_positions_.clear();
        reset_local_ipc();
    }
    replace_if_given(merged.mode, layer.mode);
    replace_if_given(merged.domain_mode, layer.domain_mode);
    replace_if_given(merged.unix_socket_mode, layer.unix_socket_mode);
    replace_if_given(merged.local_network_access, layer.local_network_access);
    if (layer.gateway) {
        auto& gateway = section(merged.gateway);
        const auto& given = *layer.gateway;
        replace_if_given(gateway.handshake_timeout_ms, given.handshake_timeout_ms);
        replace_if_given(gateway.dns_timeout_ms, given.dns_timeout_ms);
        replace_if_given(gateway.connect_timeout_ms, given.connect_timeout_ms);
        replace_if_given(gateway.response_header_timeout_ms, given.response_header_timeout_ms);
        replace_if_given(gateway.relay_idle_timeout_ms, given.relay_idle_timeout_ms);
        replace_if_given(gateway.max_concurrent_connections, given.max_concurrent_connections);
        replace_if_given(gateway.max_requests_per_connection, given.max_requests_per_connection);
        replace_if_given(gateway.max_resolved_addresses, given.max_resolved_addresses);
        replace_if_given(gateway.http_header_bytes, given.http_header_bytes);
        replace_if_given(gateway.relay_byte_limit, given.relay_byte_limit);
    }
    merge_keyed(merged.domains, domain_positions_, layer.domains,
                [](const model::RawDomainRule& rule) { return domain_rule_key(rule.pattern); });
    merge_keyed(
        merged.unix_sockets, network_socket_positions_, layer.unix_sockets,
        [&](const model::RawUnixSocketRule& rule) { return PlatformPathKey(rule.path, windows_); });
}

void ProfileMerger::merge_local_ipc(const model::RawLocalIpc& layer) {
    auto& merged = section(merged_.local_ipc);
    merge_keyed(merged.unix_sockets, ipc_socket_positions_, layer.unix_sockets,
                [&](const std::string& path) { return PlatformPathKey(path, windows_); });
    merge_keyed(merged.named_pipes, pipe_positions_, layer.named_pipes,
                [](const std::string& name) { return named_pipe_key(name); });
}

// `merged` stays valid across merge_environment(): the command section exists by then, so that
// call only adds the environment inside it.
void ProfileMerger::merge_command(const model::RawCommand& layer) {
    auto& merged = section(merged_.command);
    replace_if_given(merged.program, layer.program);
    replace_if_given(merged.working_directory, layer.working_directory);
    replace_if_given(merged.args, layer.args);  // a given list replaces the whole list
    if (layer.environment)
        merge_environment(*layer.environment);
    if (layer.stdio) {
        auto& stdio = section(merged.stdio);
        replace_if_given(stdio.stdin_mode, layer.stdio->stdin_mode);
        replace_if_given(stdio.stdout_mode, layer.stdio->stdout_mode);
        replace_if_given(stdio.stderr_mode, layer.stdio->stderr_mode);
    }
    if (layer.timeout) {
        auto& timeout = section(merged.timeout);
        const auto& given = *layer.timeout;
        // Example: an earlier layer gives Limit with 5000 ms. A layer that gives only another mode
        // drops the 5000, a layer that gives only Limit keeps it, and a layer that gives only
        // milliseconds changes the number and keeps the mode.
        if (given.mode && !given.milliseconds && *given.mode != model::RawTimeoutMode::Limit) {
            // A mode without a limit must not inherit a limit it cannot use.
            timeout.milliseconds.reset();
        } else {
            replace_if_given(timeout.milliseconds, given.milliseconds);
        }
        replace_if_given(timeout.mode, given.mode);
    }
}

// Filters are merged straight into the section, but names are gathered in names_ and reach `set`
// and `remove` only in finish(). Each name key has one record there, so a name set by one layer
// and removed by a later one ends up in `remove` alone.
void ProfileMerger::merge_environment(const model::RawEnvironment& layer) {
    using halvern_command::environment::EnvironmentNameKey;
    auto& merged = section(section(merged_.command).environment);
    replace_if_given(merged.inherit, layer.inherit);
    for (const auto& [pattern, action] : layer.filters) {
        auto key = environment_filter_key(pattern);
        if (const auto known = filter_forms_.find(key); known != filter_forms_.end()) {
            // As with workspace roots, the old spelling of an equal filter goes first, so that
            // only the latest spelling and action remain.
            merged.filters.erase(known->second);
        }
        merged.filters[pattern] = action;
        filter_forms_.insert_or_assign(std::move(key), pattern);
    }
    // Within one layer `remove` comes last, so it wins over `set`.
    for (const auto& [name, value] : layer.set) {
        names_.insert_or_assign(EnvironmentNameKey(name), NameRecord{name, value});
    }
    for (const auto& name : layer.remove) {
        names_.insert_or_assign(EnvironmentNameKey(name), NameRecord{name, std::nullopt});
    }
}

// Callable only on an rvalue because it moves the result out; the merger must not be used
// afterwards. A record with a value becomes a `set` entry and one without becomes a `remove`
// entry, under the spelling of the last layer that named it.
model::RawPlatformProfile ProfileMerger::finish() && {
    // No name can be lost by this test: merge_environment() creates both sections before it
    // records any name.
    if (merged_.command && merged_.command->environment) {
        auto& environment = *merged_.command->environment;
        environment.set.clear();
        environment.remove.clear();
        for (auto& [key, record] : names_) {
            if (record.value) {
                environment.set[record.name] = std::move(*record.value);
            } else {
                environment.remove.push_back(std::move(record.name));
            }
        }
    }
    return std::move(merged_);
}

}  // namespace halvern_config::merge
