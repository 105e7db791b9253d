#pragma once

// The mounts of this thread's namespace, as its mount table lists them.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "error.hpp"

namespace halvern_sandbox_exec {

// One line of the mount table: which filesystem, which of its directories, and where.
struct MountEntry {
    std::string device;    // major:minor
    std::string root;      // the directory of the filesystem that is mounted
    std::string point;     // where it is mounted
    std::uint64_t id = 0;  // as statx's STATX_MNT_ID gives it
};

// Every mount, in the table's order (a later one on the same point lies over an earlier one).
std::expected<std::vector<MountEntry>, ExecError> read_mounts();

// A place where the files of one mount are also seen through another mount of the same
// filesystem (a bind mount, a recursive bind's copy of a submount): a name below `seen` is the
// object that the name below `stands_for` in the same place names.
struct MountAlias {
    std::string seen;
    std::string stands_for;

    bool operator==(const MountAlias&) const = default;
};

// Every alias between two mounts of one filesystem whose directories lie one within the other,
// in both directions; none between a mount and itself, or where both names are one.
std::vector<MountAlias> mount_aliases(const std::vector<MountEntry>& mounts);

// `path` below `base` joined onto `onto`: the same place seen from another directory.
std::string rebase(const std::string& path, const std::string& base, const std::string& onto);

}  // namespace halvern_sandbox_exec
