/*
 * Finds where the cgroup2 hierarchy is mounted, which cgroup a process belongs to, and whether a
 * cgroup still holds processes, and it can kill a whole cgroup. The parsers take text and do no
 * I/O, so they can be run on sample input; thin wrappers feed them kernel files. A membership path
 * only becomes a file-system path by passing through cgroup_directory together with the mount. The
 * functions that act on a cgroup take an open directory descriptor, not a path.
 */
#include "halvern_platform/cgroup.hpp"

#include <fmt/format.h>

#include <vector>

#include "halvern_platform/mountinfo.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_platform {

namespace {

// Runs of spaces count as one separator, so no field is ever empty. The views point into `line`
// and are valid only as long as its text.
std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> fields;
    while (!line.empty()) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        line.remove_prefix(start);
        const auto end = line.find(' ');
        fields.push_back(line.substr(0, end));
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    return fields;
}

// Lines of a text, without their line feeds.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
    // The visitor returns false to stop early. A final line feed adds no empty line: "a\nb\n"
    // visits "a" and "b".
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (!visit(text.substr(0, end))) {
            return;
        }
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
}

}  // namespace

// Prefers a mount that shows the whole hierarchy (root "/") and stops there; failing that, the
// first cgroup2 mount of a subtree is kept. Lines that are too short or of another type are
// skipped.
std::optional<Cgroup2Mount> parse_cgroup2_mount(std::string_view mountinfo) {
    std::optional<Cgroup2Mount> found;
    for_each_line(mountinfo, [&](std::string_view line) {
        const auto fields = split_spaces(line);
        // id parent major:minor root mount-point options [optional...] - type source options
        std::size_t separator = 6;
        // The number of optional fields varies, so the type is found from the "-" after them. In
        // "30 23 0:26 / /mnt rw shared:4 - cgroup2 none rw" the search starts at "shared:4", stops
        // at index 7 and reads the type at 8.
        while (separator < fields.size() && fields[separator] != "-") {
            ++separator;
        }
        if (fields.size() < 5 || separator + 1 >= fields.size() ||
            fields[separator + 1] != "cgroup2") {
            return true;
        }
        Cgroup2Mount mount{unescape_mountinfo_field(fields[4]),
                           unescape_mountinfo_field(fields[3])};
        if (mount.root == "/") {
            found = std::move(mount);
            return false;
        }
        if (!found) {
            found = std::move(mount);
        }
        return true;
    });
    return found;
}

// Read once, on first use, and kept for the life of the process. A failed read or a missing mount
// is kept too, so a later mount is not noticed.
const std::optional<Cgroup2Mount>& cgroup2_mount() {
    static const std::optional<Cgroup2Mount> mount = [] {
        auto text = halvern_sys::read_file("/proc/self/mountinfo");
        return text ? parse_cgroup2_mount(*text) : std::nullopt;
    }();
    return mount;
}

// The cgroup2 entry is the one starting "0::"; "0::/a/b" gives "/a/b". Nothing is returned when
// there is no such entry or when the cgroup has been removed.
std::optional<std::string> parse_cgroup2_membership(std::string_view proc_cgroup) {
    std::optional<std::string> path;
    for_each_line(proc_cgroup, [&](std::string_view line) {
        if (!line.starts_with("0::")) {
            return true;
        }
        line.remove_prefix(3);
        if (!line.starts_with('/') || line.ends_with(" (deleted)")) {
            return false;
        }
        path = std::string(line);
        return false;
    });
    return path;
}

// Maps a cgroup path to its directory under the mount. With root "/a" mounted on "/mnt", "/a/b"
// becomes "/mnt/b" and "/a" becomes "/mnt". "/ab" is refused, because the prefix must end at a
// slash.
std::optional<std::string> cgroup_directory(const Cgroup2Mount& mount,
                                            std::string_view cgroup_path) {
    std::string_view root = mount.root;
    while (root.size() > 1 && root.ends_with('/')) {
        root.remove_suffix(1);
    }
    std::string_view below;
    if (root == "/") {
        below = cgroup_path;
    } else if (cgroup_path == root) {
        below = "/";
    } else if (cgroup_path.starts_with(root) && cgroup_path.size() > root.size() &&
               cgroup_path[root.size()] == '/') {
        below = cgroup_path.substr(root.size());
    } else {
        return std::nullopt;
    }
    // Components of a cgroup path that would leave the mount are never followed.
    for (std::string_view rest = below; !rest.empty();) {
        const auto end = rest.find('/');
        const auto component = rest.substr(0, end);
        if (component == "..") {
            return std::nullopt;
        }
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    std::string directory = mount.mount_point;
    // The mount's own root needs no suffix. Otherwise a trailing slash is dropped first, since
    // `below` brings its own: "/" and "/b" join as "/b".
    if (below != "/") {
        if (directory.ends_with('/')) {
            directory.pop_back();
        }
        directory.append(below);
    }
    return directory;
}

std::string job_cgroup_parent(uid_t uid) {
    return fmt::format("/halvern-launchd/user-{}", uid);
}

// A path within the hierarchy, not the file system: uid 1000 and label "x" give
// "/halvern-launchd/user-1000/x".
std::string job_cgroup_path(uid_t uid, std::string_view label) {
    return fmt::format("{}/{}", job_cgroup_parent(uid), label);
}

// Only a whole-line match counts, and the first one ends the scan; no match gives nothing rather
// than false.
std::optional<bool> parse_populated(std::string_view events) {
    std::optional<bool> populated;
    for_each_line(events, [&](std::string_view line) {
        if (line == "populated 0") {
            populated = false;
        } else if (line == "populated 1") {
            populated = true;
        } else {
            return true;
        }
        return false;
    });
    return populated;
}

// Errors are errno values: EIO stands in when the read failure carries no system code, and EINVAL
// means the file had no usable "populated" line.
std::expected<bool, int> read_populated(int cgroup_directory_fd) {
    const auto events = HALVERN_TRY(
        halvern_sys::read_file_at(cgroup_directory_fd, "cgroup.events"),
        [](const halvern_sys::IoError& error) { return error.os_code().value_or(EIO); });
    const auto populated = parse_populated(events);
    if (!populated) {
        return std::unexpected(EINVAL);
    }
    return *populated;
}

// The kernel then sends SIGKILL to every process in the cgroup and its descendants. Returns 0 or
// an error number.
int write_cgroup_kill(int cgroup_directory_fd) {
    auto written = halvern_sys::write_file_at(cgroup_directory_fd, "cgroup.kill", "1");
    return written ? 0 : written.error().os_code().value_or(EIO);
}

}  // namespace halvern_platform
