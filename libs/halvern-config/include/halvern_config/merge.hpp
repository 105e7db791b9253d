#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "halvern_command/environment.hpp"
#include "halvern_config/merge/keys.hpp"
#include "halvern_config/model.hpp"

namespace halvern_config::merge {

// Folds the layers of one resolution (each profile of the inheritance order, each followed by
// its overlay for the target platform) into one layer of overlay shape. A later value overrides
// an earlier one; keyed lists replace an equal earlier entry in place and append the others.
// Nothing here can fail.
class ProfileMerger {
  public:
    // `windows` selects the Windows path rules for every path key.
    explicit ProfileMerger(bool windows) : windows_(windows) {}

    // Merges the profile's own sections, then its overlay for `platform` when it has one.
    void apply(const model::RawProfile& profile, std::optional<model::PlatformId> platform);

    model::RawPlatformProfile finish() &&;

  private:
    // One set or removed environment variable, under the name as last written.
    struct NameRecord {
        std::string name;
        std::optional<std::string> value;  // nothing: removed
    };

    template <class Layer>
    void apply_layer(const Layer& layer);
    void merge_workspace_roots(const std::map<std::string, bool>& roots);
    void merge_filesystem(const model::RawFilesystem& layer);
    void merge_network(const model::RawNetwork& layer);
    void merge_local_ipc(const model::RawLocalIpc& layer);
    void merge_command(const model::RawCommand& layer);
    void merge_environment(const model::RawEnvironment& layer);
    void reset_local_ipc();

    bool windows_;
    model::RawPlatformProfile merged_;

    using PathPositions = std::unordered_map<halvern_path::PlatformPathKey, std::size_t>;
    std::unordered_map<halvern_path::PlatformPathKey, std::string> workspace_root_forms_;
    std::unordered_set<halvern_path::PlatformPathKey> protected_paths_;
    std::unordered_map<FilesystemRuleKey, std::size_t, FilesystemRuleKeyHash> rule_positions_;
    std::unordered_map<std::string, std::size_t> domain_positions_;
    PathPositions network_socket_positions_;
    PathPositions ipc_socket_positions_;
    std::unordered_map<std::string, std::size_t> pipe_positions_;
    PathPositions executable_root_positions_;
    std::map<EnvironmentFilterKey, std::string> filter_forms_;
    std::map<halvern_command::environment::EnvironmentNameKey, NameRecord> names_;
};

}  // namespace halvern_config::merge
