#pragma once

// The confinement plan of one command and the runtime it is granted.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "landlock.hpp"
#include "name_rules.hpp"
#include "profile.hpp"
#include "socket_files.hpp"

namespace halvern_sandbox_exec {

// One path of the Linux runtime that ordinary programs need, with what they may do there.
struct RuntimeEntry {
    std::string_view path;
    landlock::Access access;
};

// The Linux runtime granted to every restricted profile, in place of the macOS runtime that the
// fixed base text lists (its macOS paths do not exist here). Kept to what the loader, the C
// library and ordinary tools use.
std::span<const RuntimeEntry> runtime_set();

// A Landlock grant beneath one existing path.
struct PathGrant {
    std::string path;
    landlock::Access access;

    friend bool operator==(const PathGrant&, const PathGrant&) = default;
};

// A mount of the private mount namespace that takes a denied path away where Landlock, which can
// only allow, cannot.
struct Mount {
    enum class Kind {
        HideDirectory,  // an empty read-only directory that nobody may enter
        HideFile,       // an empty read-only file that nobody may open
        ReadOnly,       // the path itself, bound read-only
        // An empty file over a socket that the command may not reach, wherever it can be put:
        // a name that leads nowhere in the launch's view needs no cover.
        CoverSocket,
    };
    std::string path;
    Kind kind;

    friend bool operator==(const Mount&, const Mount&) = default;
};

// What the confinement does on this host for one profile, worked out from the disk before
// anything is changed.
struct ConfinementPlan {
    // False for an unrestricted filesystem: Landlock then handles no filesystem right.
    bool filesystem_rules = true;
    std::vector<PathGrant> grants;
    // A restricted filesystem is made read-only as a whole, and only the existing write roots
    // (outermost first) are put back writable: Landlock leaves a file's mode, owner, times and
    // attributes alone, and a root command owns the host's files.
    bool read_only_root = false;
    std::vector<std::string> writable_roots;
    // Guarded directories inside writable trees, bound onto themselves first: a mount point can
    // be neither removed nor renamed.
    std::vector<std::string> pins;
    std::vector<Mount> mounts;  // in the order they are made, after the pins
    // A writable tree that holds /proc or /sys (an unrestricted filesystem, a write root "/")
    // still leaves them read-only: writing them as root (sysctls, cgroups) reaches beyond the
    // sandbox.
    bool read_only_kernel_interfaces = false;
    NetworkMode network = NetworkMode::Disabled;
    std::optional<std::uint16_t> gateway_port;
    bool unix_sockets = false;
    // Where the command may make Unix sockets, its connects and its sends with an address wait
    // for the supervisor, which finds the socket a pathname address leads to and judges it by
    // `sockets` (and whether only root could reach it) before connecting to that very file.
    bool supervise_connects = false;
    SocketReach sockets;
    // Names that match a deny or protected pattern, whether they existed at launch or were
    // created since, and names created below a denied path are judged by these, in the supervisor
    // (a thread of the init), when some rule reaches into a writable tree; otherwise no call waits
    // for one.
    bool supervise_names = false;
    NameRules names;
    // The hidden mounts that leave the supervisor out: each is reached from outside the
    // writable trees through mount points alone (a write root, pins), so the command can neither
    // remove, rename nor enter it, nor make a name below it. Should one of them, or a pin on its
    // way, not be made (its name gone meanwhile), names are supervised after all.
    std::vector<std::string> held_by_mounts;
    // The deny patterns that cover reads and reach a readable tree: opens of what they match
    // are refused by a guard, for names that existed at launch as for those that appear since
    // (nothing below the roots is walked, so a launch costs the same whatever the trees hold).
    std::vector<PathPattern> read_denied_patterns;

    // Whether some call waits for the supervisor.
    bool supervised() const { return supervise_names || supervise_connects; }
};

// Limits on what a launch takes away; a profile that needs more is refused.
struct PlanLimits {
    std::size_t mounts = 4096;
};

// The plan for `rules` on this disk, granting only rights in `handled`. Denied paths that exist
// become mounts; what deny and protected patterns match is left to the guard of reads and the
// supervisor, and so is what does not exist yet. `tool_directory`, where
// the stand-in and the native tools beside it lie, stays read-only wherever the profile makes it
// writable: a command that rewrote them would run its own code in every later launch.
std::expected<ConfinementPlan, ExecError> plan_confinement(const ProfileRules& rules,
                                                           landlock::Access handled,
                                                           const PlanLimits& limits = {},
                                                           const std::string& tool_directory = {});

}  // namespace halvern_sandbox_exec
