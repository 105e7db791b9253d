#pragma once

// Sweeping what dead launches left in a storage root.
#include <string>

namespace halvern_macos::process::launchd {

// Removes the launch directories in `storage_root` that no live host or watcher claims, with the
// empty job cgroups of their labels: a host killed before its launch's helper watched leaves
// them. A cgroup that still holds a process, and the directory of its launch, stay for a later
// sweep; nothing that a live launch claims is touched. Never fails: a sweep only tidies.
void sweep_storage_root(const std::string& storage_root);

}  // namespace halvern_macos::process::launchd
