// The system alias tables and the rewriting of an aliased path.
#include "halvern_macos/filesystem/system_alias.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "halvern_path/components.hpp"

namespace halvern_macos::filesystem {
namespace {

// Rewrites a path that starts with a system alias to the alias's real location, so that different
// spellings of one place compare equal. The build's platform picks the table, and the first row
// whose components begin the path supplies the replacement.
constexpr std::array kMacosAliases{
    SystemAlias{"/bin", "/usr/bin"},     SystemAlias{"/sbin", "/usr/sbin"},
    SystemAlias{"/lib", "/usr/lib"},     SystemAlias{"/var", "/private/var"},
    SystemAlias{"/tmp", "/private/tmp"}, SystemAlias{"/etc", "/private/etc"},
};

// Debian's merged /usr: these top-level directories are links into /usr. /tmp, /var and /etc
// are real directories here, so they are not aliases.
constexpr std::array kLinuxAliases{
    SystemAlias{"/bin", "/usr/bin"},
    SystemAlias{"/sbin", "/usr/sbin"},
    SystemAlias{"/lib", "/usr/lib"},
    SystemAlias{"/lib64", "/usr/lib64"},
};

}  // namespace

// The span views a table with static storage, so callers may keep it.
std::span<const SystemAlias> macos_system_aliases() {
    return kMacosAliases;
}

std::span<const SystemAlias> linux_system_aliases() {
    return kLinuxAliases;
}

std::span<const SystemAlias> host_system_aliases() {
#if defined(__APPLE__)
    return macos_system_aliases();
#else
    return linux_system_aliases();
#endif
}

// Matching goes by whole components: with the macOS table `/tmp/a` becomes `/private/tmp/a`, while
// `/tmpfile` matches no row.
std::string normalize_system_alias(std::string path, std::span<const SystemAlias> table) {
    using halvern_path::Component;
    const std::vector<Component> parts = halvern_path::significant_components(path);
    for (const SystemAlias& row : table) {
        const std::vector<Component> alias = halvern_path::significant_components(row.alias);
        // The size check must come first: `std::equal` reads as many components from `parts` as
        // `alias` has.
        if (alias.size() > parts.size() || !std::equal(alias.begin(), alias.end(), parts.begin())) {
            continue;
        }
        std::vector<Component> rewritten = halvern_path::significant_components(row.real_location);
        rewritten.insert(rewritten.end(), parts.begin() + static_cast<std::ptrdiff_t>(alias.size()),
                         parts.end());
        return halvern_path::join_components(rewritten);
    }
    // An unmatched path returns exactly as written, not rejoined from its components.
    return path;
}

// The host's table applies: on Linux `/bin/sh` becomes `/usr/bin/sh` and `/tmp/a` stays.
std::string normalize_macos_system_alias(std::string path) {
    return normalize_system_alias(std::move(path), host_system_aliases());
}

}  // namespace halvern_macos::filesystem
