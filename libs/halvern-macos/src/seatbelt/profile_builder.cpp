// The builder that accumulates a profile's text and definitions.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "halvern_macos/seatbelt/glob.hpp"
#include "halvern_macos/seatbelt/profile.hpp"
#include "halvern_path/within_index.hpp"
#include "halvern_sys/try.hpp"
#include "seatbelt/terms.hpp"

namespace halvern_macos::seatbelt {

using error::SeatbeltProfileError;

namespace {

// Accumulates the two halves of a profile: rule text, and the name and value pairs the text refers
// to. Paths enter through add_definition, which rejects unusable ones, and appear in the text as
// parameters; globs are translated straight into expressions. The free functions prepare the terms
// of a grant, and the builder's methods join them into allow blocks. A root that is a directory,
// or does not exist yet, is granted with everything below it, while another kind of file is
// granted alone. finish() then moves both halves out.
enum class RootTerm { subpath, literal };

// A root is inspected without following a final link: the profile must not grant through a
// link whose target can change after the grant was decided.
std::expected<RootTerm, SeatbeltProfileError> root_term_for(const std::string& root) {
    struct stat metadata {};
    if (::lstat(root.c_str(), &metadata) != 0) {
        // Saved at once, before a later call can overwrite errno.
        const int error_number = errno;
        // A missing root is not an error. The subpath form also covers what appears below it if a
        // directory is created there later.
        if (error_number == ENOENT) {
            return RootTerm::subpath;
        }
        // Other failures, such as a denied search permission, reject the profile, because the kind
        // of the root is unknown.
        return std::unexpected(
            SeatbeltProfileError::path_metadata(root, halvern_sys::IoError::from_os(error_number)));
    }
    if (S_ISLNK(metadata.st_mode)) {
        return std::unexpected(SeatbeltProfileError::symlinked_root(root));
    }
    return S_ISDIR(metadata.st_mode) ? RootTerm::subpath : RootTerm::literal;
}

// Puts single spaces between the terms but none after the head or before the tail, so those bring
// their own: "(x ", the terms a and b, and ")" give "(x a b)" and a newline.
std::string joined_line(std::string_view head, const std::vector<std::string>& terms,
                        std::string_view tail) {
    std::string line(head);
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (i > 0) {
            line += ' ';
        }
        line += terms[i];
    }
    line += tail;
    line += '\n';
    return line;
}

}  // namespace

std::string definition_name(std::string_view family, std::size_t position) {
    return fmt::format("{}_{}", family, position);
}

// Uses the same translation, with descendants, as the glob denial lines, so a grant excludes
// exactly the paths those lines deny.
std::string glob_exclusion(std::string_view glob) {
    return fmt::format(R"((require-not (regex #"{}")))",
                       escape_regex_literal(glob_to_seatbelt_regex_with_descendants(glob, true)));
}

// Roots "/a" and "/b" with paths "/b/x", "/a/y" and "/a" give {1, 2} for the first root and {0}
// for the second. With nested roots a path is listed under each root that contains it.
std::vector<std::vector<std::size_t>> contained_positions(const std::vector<std::string>& roots,
                                                          const std::vector<std::string>& paths) {
    halvern_path::WithinIndex index;
    for (std::size_t i = 0; i < roots.size(); ++i) {
        index.insert(roots[i], i);
    }
    // Every root gets a list, empty or not, so callers can index the result by root position.
    std::vector<std::vector<std::size_t>> positions(roots.size());
    for (std::size_t j = 0; j < paths.size(); ++j) {
        for (const std::size_t root : index.containing(paths[j])) {
            positions[root].push_back(j);
        }
    }
    return positions;
}

void push_exclusions(std::vector<std::string>& terms, std::string_view family,
                     const std::vector<std::size_t>& positions) {
    for (const std::size_t position : positions) {
        ProfileBuilder::push_path_exclusion(terms, family, position);
    }
}

std::vector<std::string> glob_exclusions(const std::vector<std::string>& globs) {
    std::vector<std::string> terms;
    terms.reserve(globs.size());
    for (const std::string& glob : globs) {
        terms.push_back(glob_exclusion(glob));
    }
    return terms;
}

std::string root_block_line(const std::vector<std::string>& terms) {
    return joined_line("  (require-all ", terms, ")");
}

// A NUL would end the value early wherever it is read as a C string, naming another path. Both
// checks come before the push, so a failure adds nothing. Names are not compared with earlier
// ones: callers keep them unique by adding each family once.
ProfileBuilder::Result ProfileBuilder::add_definition(std::string name, std::string value) {
    if (value.find('\0') != std::string::npos) {
        return std::unexpected(SeatbeltProfileError::path_contains_nul(std::move(value)));
    }
    if (name.empty() || name.find('\0') != std::string::npos) {
        return std::unexpected(SeatbeltProfileError::invalid_definition_name(std::move(name)));
    }
    definitions_.push_back({std::move(name), std::move(value)});
    return {};
}

ProfileBuilder::Result ProfileBuilder::add_roots(
    std::string_view operation, std::string_view prefix, const std::vector<std::string>& roots,
    const std::vector<std::string>& denied_paths, const std::vector<std::string>& deny_globs,
    const std::vector<std::string>& write_denied_paths) {
    // An empty block would be an allow without a filter, which grants the operation everywhere.
    if (roots.empty()) {
        return {};
    }
    const bool writes = operation == "file-write*";
    const auto denied_below = contained_positions(roots, denied_paths);
    // Other operations get one empty list per root, so the lookup by root position in the loop
    // stays valid.
    const auto write_denied_below = writes ? contained_positions(roots, write_denied_paths)
                                           : std::vector<std::vector<std::size_t>>(roots.size());
    const std::vector<std::string> globs = glob_exclusions(deny_globs);
    text_ += fmt::format("\n(allow {}\n", operation);
    for (std::size_t i = 0; i < roots.size(); ++i) {
        const std::string& root = roots[i];
        std::string name = definition_name(prefix, i);
        // The name is copied, not moved, because the term below still needs it. A failure from
        // here on leaves the block unclosed, so the builder must be dropped after an error.
        HALVERN_TRY(add_definition(name, root));
        const auto term = HALVERN_TRY(root_term_for(root));
        std::vector<std::string> terms{fmt::format(
            R"(({} (param "{}")))", term == RootTerm::subpath ? "subpath" : "literal", name)};
        // Under require-all each exclusion narrows the grant, so a path is allowed only if it
        // matches the root and none of the excluded paths or globs.
        push_exclusions(terms, kDeniedPathFamily, denied_below[i]);
        terms.insert(terms.end(), globs.begin(), globs.end());
        push_exclusions(terms, kWriteDeniedPathFamily, write_denied_below[i]);
        text_ += root_block_line(terms);
    }
    text_ += ")\n";
    return {};
}

// Every denied path lies below "/", so no search by root is needed and all positions are excluded.
// The definitions are not added here; the caller must have registered both families under the same
// positions.
void ProfileBuilder::add_full_root(std::string_view operation,
                                   const std::vector<std::string>& denied_paths,
                                   const std::vector<std::string>& write_denied_paths) {
    std::vector<std::string> terms{R"((subpath "/"))"};
    for (std::size_t i = 0; i < denied_paths.size(); ++i) {
        push_path_exclusion(terms, kDeniedPathFamily, i);
    }
    if (operation == "file-write*") {
        for (std::size_t i = 0; i < write_denied_paths.size(); ++i) {
            push_path_exclusion(terms, kWriteDeniedPathFamily, i);
        }
    }
    text_ += joined_line(fmt::format("\n(allow {} (require-all ", operation), terms, "))");
}

// Each path costs two terms, one for the path itself and one for its subtree. Only the name is
// written, so the definition has to be added separately.
void ProfileBuilder::push_path_exclusion(std::vector<std::string>& terms, std::string_view family,
                                         std::size_t position) {
    const std::string name = definition_name(family, position);
    terms.push_back(fmt::format(R"((require-not (literal (param "{}"))))", name));
    terms.push_back(fmt::format(R"((require-not (subpath (param "{}"))))", name));
}

// Without paths and without allow_all nothing is written, not even the rule that lets a socket be
// created. With both, the general rules and the rules for each path are written.
ProfileBuilder::Result ProfileBuilder::add_unix_socket_rules(
    const network::MacosUnixSocketPlan& plan) {
    if (plan.paths.empty() && !plan.allow_all) {
        return {};
    }
    text_ += "\n(allow system-socket (socket-domain AF_UNIX))\n";
    if (plan.allow_all) {
        text_ += "(allow network-bind (local unix-socket))\n";
        text_ += "(allow network-outbound (remote unix-socket))\n";
    }
    for (std::size_t k = 0; k < plan.paths.size(); ++k) {
        std::string name = definition_name("UNIX_SOCKET_PATH", k);
        // Socket paths are not inspected on disk. The subpath form lets a directory stand for the
        // sockets below it, and one definition serves both the bind and the connect rule.
        HALVERN_TRY(add_definition(name, plan.paths[k]));
        text_ += fmt::format(
            "(allow network-bind (local unix-socket (subpath (param \"{0}\"))))\n"
            "(allow network-outbound (remote unix-socket (subpath (param \"{0}\"))))\n",
            name);
    }
    return {};
}

// Callable only on an rvalue, as it empties the builder.
SeatbeltProfile ProfileBuilder::finish() && {
    return {std::move(text_), std::move(definitions_)};
}

}  // namespace halvern_macos::seatbelt
