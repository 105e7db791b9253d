// Reading this process's mount table.
#include "mount_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string_view>

#include "halvern_path/join.hpp"
#include "halvern_path/lexical.hpp"
#include "halvern_platform/mountinfo.hpp"
#include "halvern_sys/io.hpp"

namespace halvern_sandbox_exec {

// Reads the whole table as text first and then cuts it line by line. A table that cannot be read
// is an error, while a line with fewer than five fields is skipped.
std::expected<std::vector<MountEntry>, ExecError> read_mounts() {
    auto text = halvern_sys::read_file("/proc/thread-self/mountinfo");
    if (!text) {
        return std::unexpected(ExecError::confinement(
            fmt::format("cannot read the mount table: {}", text.error().message())));
    }
    std::vector<MountEntry> mounts;
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t end = text->find('\n', start);
        if (end == std::string::npos) {
            end = text->size();
        }
        std::vector<std::string_view> fields;
        const std::string_view line(text->data() + start, end - start);
        // The id, device, root and mount point are fields 0, 2, 3 and 4, so the split stops after
        // five. The min turns "no further space" into the line's end.
        for (std::size_t i = 0; i < line.size() && fields.size() < 5;) {
            const std::size_t space = std::min(line.find(' ', i), line.size());
            fields.push_back(line.substr(i, space - i));
            i = space + 1;
        }
        if (fields.size() == 5) {
            std::uint64_t id = 0;
            std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), id);
            // Unescaping has to follow the split: the kernel writes a space inside a path as \040,
            // and decoding it earlier would cut the path in two.
            mounts.push_back(MountEntry{std::string(fields[2]),
                                        halvern_platform::unescape_mountinfo_field(fields[3]),
                                        halvern_platform::unescape_mountinfo_field(fields[4]), id});
        }
        start = end + 1;
    }
    return mounts;
}

std::vector<MountAlias> mount_aliases(const std::vector<MountEntry>& mounts) {
    std::vector<MountAlias> aliases;
    const auto add = [&aliases](MountAlias alias) {
        if (alias.seen != alias.stands_for && std::ranges::find(aliases, alias) == aliases.end()) {
            aliases.push_back(std::move(alias));
        }
    };
    for (const MountEntry& outer : mounts) {
        for (const MountEntry& inner : mounts) {
            if (&outer == &inner || outer.device != inner.device ||
                !halvern_path::is_within(inner.root, outer.root)) {
                continue;
            }
            // Where the outer mount shows the inner one's directory: the same files, seen from
            // either place.
            const std::string shown = rebase(inner.root, outer.root, outer.point);
            add(MountAlias{shown, inner.point});
            add(MountAlias{inner.point, shown});
        }
    }
    return aliases;
}

std::string rebase(const std::string& path, const std::string& base, const std::string& onto) {
    // Only lengths are compared, so the caller must ensure that `path` lies within `base`. From
    // "/srv/data" and "/srv", substr(5) leaves "data"; a base of "/" is itself the separator, so
    // just one character is dropped. Equal paths leave nothing, and the result is `onto` itself.
    const std::string rest =
        path.size() > base.size() ? path.substr(base == "/" ? 1 : base.size() + 1) : std::string();
    if (rest.empty()) {
        return onto;
    }
    return halvern_path::join(onto, rest);
}

}  // namespace halvern_sandbox_exec
