// Gathering the lowered paths of one filesystem plan.
#include "halvern_macos/filesystem/collector.hpp"

#include <algorithm>

#include "filesystem/disk.hpp"
#include "halvern_macos/filesystem/literal_glob.hpp"
#include "halvern_macos/filesystem/system_alias.hpp"
#include "halvern_path/join.hpp"
#include "halvern_path/lexical.hpp"
#include "halvern_path/within_index.hpp"
#include "halvern_sys/try.hpp"
#include "halvern_text/utf8.hpp"

namespace halvern_macos::filesystem {

using error::MacosFilesystemError;
using halvern_path::NativePathKey;

namespace {

// The canonical, aliased form of `path`, or nothing when the system cannot resolve it (the glob
// then stays in its given form alone).
std::expected<std::optional<std::string>, MacosFilesystemError> canonical_glob_base(
    const std::string& path) {
    // Any failure counts as "cannot resolve", including a path that does not exist yet, and is not
    // reported as an error.
    const auto canonical = canonicalize(path);
    if (!canonical) {
        return std::nullopt;
    }
    std::string aliased = normalize_macos_system_alias(*canonical);
    // The result is about to become glob text, which must be UTF-8. Unlike an unresolvable path
    // this is an error, since otherwise the place the glob really points to would go without its
    // denial.
    if (!halvern_text::is_valid_utf8(aliased)) {
        return std::unexpected(MacosFilesystemError::glob_canonical_path_not_utf8(aliased));
    }
    return aliased;
}

}  // namespace

// The key is taken before the path is moved from. The set records what applies to the path, while
// candidates_ keeps the spelling and the order of arrival, with repeats that finish() removes.
void FilesystemCollector::put(KeySet& set, std::string path) {
    set.insert(NativePathKey(path));
    candidates_.push_back(std::move(path));
}

void FilesystemCollector::put_readable(std::string path) {
    put(readable_, std::move(path));
}

// Writable implies readable. Only the key goes into readable_ here, because put() below already
// adds the path to candidates_.
void FilesystemCollector::put_writable(std::string path) {
    readable_.insert(NativePathKey(path));
    put(writable_, std::move(path));
}

void FilesystemCollector::put_denied(std::string path) {
    put(denied_, std::move(path));
}

void FilesystemCollector::put_write_denied(std::string path) {
    put(write_denied_, std::move(path));
}

FilesystemCollector::Result FilesystemCollector::insert_denied_glob(std::string glob) {
    // Seatbelt matches the expression against the vnode's own path, which is always normalised:
    // a glob spelt with "//", "/./" or a trailing "/" would otherwise never match.
    glob = halvern_path::normalize_lexical_path(glob);
    globs_.insert(glob);
    // The static prefix is a name, whatever characters it holds: a root written as a literal
    // glob resolves on disk like any other, and its target goes back in as a literal glob too.
    const std::size_t wildcard = find_glob_character(glob, kGlobCharacters);
    std::string base;
    std::string rest;
    if (wildcard == std::string::npos) {
        base = literal_path(glob);
    } else {
        // Cuts at the last slash before the wildcard, so a partly fixed name stays in the rest:
        // "/data/ab*" gives "/data" and "/ab*". The test for 0 keeps wildcard - 1 from wrapping
        // round. With no slash, or only the leading one, there is no directory to resolve and the
        // given form stands alone.
        const std::size_t slash = wildcard == 0 ? std::string::npos : glob.rfind('/', wildcard - 1);
        if (slash == std::string::npos || slash == 0) {
            return {};
        }
        base = literal_path(std::string_view(glob).substr(0, slash));
        rest = glob.substr(slash);
    }
    const auto canonical = HALVERN_TRY(canonical_glob_base(base));
    if (canonical) {
        // The resolved base is a plain name and is escaped, so that a "*" in a real directory name
        // does not turn into a wildcard. The rest is already glob syntax and is appended as it is.
        std::string rewritten =
            halvern_path::normalize_lexical_path(literal_glob(*canonical) + rest);
        if (rewritten != glob) {
            globs_.insert(std::move(rewritten));
        }
    }
    return {};
}

// Kept apart from globs_ and stored as received, with no normalising and no second form; finish()
// hands it out as missing_denied_globs.
void FilesystemCollector::put_missing_denial(std::string glob) {
    missing_denials_.insert(std::move(glob));
}

// Only records the names. They take effect in apply_protected_paths(), so they have to be added
// before it is called.
void FilesystemCollector::add_protected_paths(const std::vector<std::string>& relative_paths) {
    protected_paths_.insert(protected_paths_.end(), relative_paths.begin(), relative_paths.end());
}

// A read-only path inside a writable root would inherit the write access, so it gets a write
// denial: with /w writable and /w/docs only readable, /w/docs is denied writes, while a readable
// /r outside it needs nothing.
void FilesystemCollector::deny_writes_below_read_scopes() {
    halvern_path::WithinIndex writable;
    std::vector<std::string> read_only;
    for (const std::string& candidate : candidates_) {
        const NativePathKey key(candidate);
        // Tested first because a writable path is in readable_ as well and would otherwise be
        // taken for read-only.
        if (writable_.contains(key)) {
            writable.insert(candidate, 0);
        } else if (readable_.contains(key)) {
            read_only.push_back(candidate);
        }
    }
    // A second pass, for two reasons: a writable root may come later in candidates_ than the path
    // below it, and put_write_denied() appends to candidates_, which must not happen while that
    // vector is being walked.
    for (std::string& path : read_only) {
        if (writable.any_contains(path)) {
            put_write_denied(std::move(path));
        }
    }
}

FilesystemCollector::Result FilesystemCollector::apply_protected_paths() {
    // The roots are copied out first because put_denied() grows candidates_ in the loop below.
    std::vector<std::string> writable;
    for (const std::string& candidate : candidates_) {
        if (writable_.contains(NativePathKey(candidate))) {
            writable.push_back(candidate);
        }
    }
    for (const std::string& root : writable) {
        for (const std::string& relative : protected_paths_) {
            put_denied(halvern_path::join(root, relative));
            // The profile can only name Q at depth through a glob, and a glob is text.
            if (!halvern_text::is_valid_utf8(root)) {
                return std::unexpected(MacosFilesystemError::glob_root_not_utf8(root));
            }
            std::string nested =
                halvern_path::join(literal_glob(root), "**/" + literal_glob(relative));
            // The root has passed by now, so a failure here comes from the relative name. The
            // joined path is reported so that the name can be seen.
            if (!halvern_text::is_valid_utf8(nested)) {
                return std::unexpected(
                    MacosFilesystemError::glob_root_not_utf8(halvern_path::join(root, relative)));
            }
            // The longer glob is built first because the next line moves nested away.
            protected_globs_.insert(nested + "/**");
            protected_globs_.insert(std::move(nested));
        }
    }
    return {};
}

// Callable only on an rvalue, as it moves the candidates out and leaves the collector spent.
MacosFilesystemPlan FilesystemCollector::finish() && {
    std::vector<std::pair<NativePathKey, std::string>> keyed;
    keyed.reserve(candidates_.size());
    for (std::string& candidate : candidates_) {
        NativePathKey key(candidate);
        keyed.emplace_back(std::move(key), std::move(candidate));
    }
    // The sort is stable, so among paths with equal keys the spelling that was added first comes
    // first, and unique keeps that one.
    std::ranges::stable_sort(keyed, {}, &std::pair<NativePathKey, std::string>::first);
    const auto duplicates =
        std::ranges::unique(keyed, {}, &std::pair<NativePathKey, std::string>::first);
    keyed.erase(duplicates.begin(), duplicates.end());

    MacosFilesystemPlan plan;
    // One path may belong to several lists, a writable root being in both read_roots and
    // write_roots, so it is copied into each. All four lists come out in key order.
    for (auto& [key, path] : keyed) {
        if (readable_.contains(key)) {
            plan.read_roots.push_back(path);
        }
        if (writable_.contains(key)) {
            plan.write_roots.push_back(path);
        }
        if (denied_.contains(key)) {
            plan.denied_paths.push_back(path);
        }
        if (write_denied_.contains(key)) {
            plan.write_denied_paths.push_back(path);
        }
    }
    plan.deny_globs.assign(globs_.begin(), globs_.end());
    plan.protected_globs.assign(protected_globs_.begin(), protected_globs_.end());
    plan.missing_denied_globs.assign(missing_denials_.begin(), missing_denials_.end());
    return plan;
}

}  // namespace halvern_macos::filesystem
