#pragma once

// System locations reached through another name, and their rewriting.
#include <span>
#include <string>
#include <string_view>

namespace halvern_macos::filesystem {

// A system location that is reached through another name: the sandbox sees the real location,
// so a scope given through the alias must be rewritten before the profile names it.
struct SystemAlias {
    std::string_view alias;
    std::string_view real_location;
};

// macOS's own aliases (/tmp -> /private/tmp, ...), tried in this order.
std::span<const SystemAlias> macos_system_aliases();

// The aliases of a merged-/usr Linux host (/bin -> /usr/bin, ...), tried in this order.
std::span<const SystemAlias> linux_system_aliases();

// The table of the host this build runs on.
std::span<const SystemAlias> host_system_aliases();

// The path with its leading alias replaced by the real location, whole components only (the first
// row that applies wins), or the path unchanged. Relative paths never match.
std::string normalize_system_alias(std::string path, std::span<const SystemAlias> table);

// `normalize_system_alias` with the host's table.
std::string normalize_macos_system_alias(std::string path);

}  // namespace halvern_macos::filesystem
