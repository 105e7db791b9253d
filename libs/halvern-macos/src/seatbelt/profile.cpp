// Building the Seatbelt profile of one launch from its plans.
#include "halvern_macos/seatbelt/profile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <span>

#include "halvern_macos/seatbelt/fixed_text.hpp"
#include "halvern_macos/seatbelt/glob.hpp"
#include "halvern_path/join.hpp"
#include "halvern_path/lexical.hpp"
#include "halvern_path/native_key.hpp"
#include "halvern_path/within_index.hpp"
#include "halvern_sys/try.hpp"
#include "seatbelt/terms.hpp"

namespace halvern_macos::seatbelt {

using error::SeatbeltProfileError;
using filesystem::MacosFilesystemPlan;
using network::MacosNetworkPlan;

namespace {

using Result = ProfileBuilder::Result;

// Composes a launch's sandbox profile from its filesystem and network plans. The builder collects
// two things side by side: the rule text and the named definitions that the text refers to as
// `(param "NAME")`, while globs are written into the text as expressions. build_into fixes the
// order: base text, definitions of denied paths, grants, denials, then network rules. Denied paths
// therefore act twice, as exclusions inside the grants and as explicit denials after them. The
// first failing step ends the build with its error.
std::string escaped_regex(std::string_view glob, bool descendants) {
    return escape_regex_literal(glob_to_seatbelt_regex_with_descendants(glob, descendants));
}

// The number in each name is the path's position in the plan, as in DENIED_PATH_0. Exclusions and
// denials rebuild the name from that position, so the plan's lists must keep their order
// throughout a build.
Result add_family(ProfileBuilder& builder, std::string_view family,
                  const std::vector<std::string>& paths) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
        HALVERN_TRY(builder.add_definition(definition_name(family, i), paths[i]));
    }
    return {};
}

// Unlike add_roots, this does not inspect the root on disk: each one is granted as a subpath.
Result add_executable_roots(ProfileBuilder& builder, const MacosFilesystemPlan& plan,
                            const std::vector<std::string>& globs) {
    // No block may be opened without roots, since an allow rule without a filter applies to every
    // path.
    if (plan.executable_roots.empty()) {
        return {};
    }
    // Each root line excludes just the denied paths at or below that root. Globs are not matched
    // to roots, so their terms are repeated on every line.
    const auto denied_below = contained_positions(plan.executable_roots, plan.denied_paths);
    const std::vector<std::string> glob_terms = glob_exclusions(globs);
    builder.text() += "\n(allow file-map-executable\n";
    for (std::size_t j = 0; j < plan.executable_roots.size(); ++j) {
        const std::string& root = plan.executable_roots[j];
        std::string name = definition_name("EXECUTABLE_ROOT", j);
        // The term takes its copy of the name before the next line moves the name away.
        std::vector<std::string> terms{fmt::format(R"((subpath (param "{}")))", name)};
        HALVERN_TRY(builder.add_definition(std::move(name), root));
        push_exclusions(terms, kDeniedPathFamily, denied_below[j]);
        terms.insert(terms.end(), glob_terms.begin(), glob_terms.end());
        builder.text() += root_block_line(terms);
    }
    builder.text() += ")\n";
    return {};
}

constexpr std::string_view kEveryAccess[] = {"file-read*", "file-write*", "file-write-create",
                                             "file-write-unlink"};

// The lines that deny the operations to what the glob matches: by default every access.
Result add_glob_denials(std::string& text, const std::string& glob,
                        std::span<const std::string_view> operations = kEveryAccess) {
    // Globs go straight into the text and never pass through add_definition, so the NUL check it
    // makes for paths is needed here as well.
    if (glob.find('\0') != std::string::npos) {
        return std::unexpected(SeatbeltProfileError::glob_contains_nul(glob));
    }
    const std::string regex = escaped_regex(glob, true);
    for (const std::string_view operation : operations) {
        text += fmt::format("(deny {} (regex #\"{}\"))\n", operation, regex);
    }
    return {};
}

// Guards every ancestor directory of a deny glob against removal and renaming, which would
// move the matched paths out from under the expression.
Result add_deny_globs(std::string& text, const std::vector<std::string>& globs) {
    for (const std::string& glob : globs) {
        HALVERN_TRY(add_glob_denials(text, glob));
        for (std::optional<std::string> ancestor = halvern_path::parent_by_components(glob);
             ancestor && !ancestor->empty();
             ancestor = halvern_path::parent_by_components(*ancestor)) {
            // Translated without descendants: "/a" gives "^/a$", so the directory itself is
            // guarded while directories below it can still be removed.
            text += fmt::format(
                "(deny file-write-unlink (require-all (vnode-type DIRECTORY) (regex #\"{}\")))\n",
                escaped_regex(*ancestor, false));
        }
    }
    return {};
}

// The proper ancestors of denied and write-denied paths inside write roots, in path order: a
// denied path must not be moved away by renaming the directory above it.
std::vector<std::string> protected_ancestors(const MacosFilesystemPlan& plan) {
    // The map both orders the ancestors and merges shared ones: denied "/w/a/x" and "/w/a/y" under
    // the write root "/w" yield "/w/a" once.
    std::map<halvern_path::NativePathKey, std::string> ancestors;
    halvern_path::WithinIndex write_roots;
    for (const std::string& root : plan.write_roots) {
        // The stored value is unused, as this index is asked only whether some root contains a
        // path.
        write_roots.insert(root, 0);
    }
    for (const auto* paths : {&plan.denied_paths, &plan.write_denied_paths}) {
        for (const std::string& path : *paths) {
            for (std::optional<std::string> ancestor = halvern_path::parent_by_components(path);
                 ancestor && !ancestor->empty();
                 ancestor = halvern_path::parent_by_components(*ancestor)) {
                // Ancestors outside the write roots are left out, so a plan without write roots
                // gets none.
                if (!write_roots.any_contains(*ancestor)) {
                    continue;
                }
                // When two spellings share a key, the first one met is kept.
                ancestors.try_emplace(halvern_path::NativePathKey(*ancestor), *ancestor);
            }
        }
    }
    std::vector<std::string> ordered;
    for (auto& [key, path] : ancestors) {
        ordered.push_back(std::move(path));
    }
    return ordered;
}

// Disabled returns before the shared tail, so neither the services text nor the plan's Unix socket
// rules are added. The other two modes both reach it.
Result add_network(ProfileBuilder& builder, const MacosNetworkPlan& network) {
    switch (network.mode) {
        case MacosNetworkPlan::Mode::Disabled:
            return {};
        case MacosNetworkPlan::Mode::Unrestricted:
            builder.text() += "\n(allow network-outbound)\n(allow network-inbound)\n";
            break;
        case MacosNetworkPlan::Mode::Proxied:
            // A proxied plan without a port fails the build instead of yielding a profile that
            // cannot reach its proxy. With port 8080 the single rule names "localhost:8080" and
            // allows outbound traffic alone.
            if (!network.ingress_port) {
                return std::unexpected(
                    SeatbeltProfileError::invalid_fragment("proxy ingress port is missing"));
            }
            builder.text() += fmt::format(
                "\n(allow network-outbound (remote ip \"localhost:{}\"))\n", *network.ingress_port);
            break;
    }
    builder.text() += safe_services_profile_text();
    return builder.add_unix_socket_rules(network.unix_sockets);
}

Result build_into(ProfileBuilder& builder, const MacosFilesystemPlan& plan,
                  const MacosNetworkPlan& network) {
    // Refers to the builder's own text, so lines appended here and by the builder's methods land
    // in one string in call order.
    std::string& text = builder.text();
    text += base_profile_text();
    text += '\n';
    // The definitions of both denied families are added once here. The grants and denials below
    // only refer to them by name, and adding them again there would repeat the names.
    HALVERN_TRY(add_family(builder, kDeniedPathFamily, plan.denied_paths));
    HALVERN_TRY(add_family(builder, kWriteDeniedPathFamily, plan.write_denied_paths));
    // Protected names at depth are excluded from every grant like the deny globs.
    std::vector<std::string> globs = plan.deny_globs;
    globs.insert(globs.end(), plan.protected_globs.begin(), plan.protected_globs.end());
    // The full-root grants take no globs, so in an unrestricted plan the globs act on reads and
    // writes through their denial lines alone.
    if (plan.unrestricted) {
        builder.add_full_root("file-read*", plan.denied_paths, {});
        builder.add_full_root("file-write*", plan.denied_paths, plan.write_denied_paths);
    } else {
        // Reads pass no write-denied paths: those stay readable.
        HALVERN_TRY(builder.add_roots("file-read*", "READ_ROOT", plan.read_roots, plan.denied_paths,
                                      globs, {}));
        HALVERN_TRY(builder.add_roots("file-write*", "WRITE_ROOT", plan.write_roots,
                                      plan.denied_paths, globs, plan.write_denied_paths));
    }
    HALVERN_TRY(add_executable_roots(builder, plan, globs));
    HALVERN_TRY(add_deny_globs(text, plan.deny_globs));
    // Protected globs get the same access denials as deny globs, but not the guards on their
    // ancestor directories.
    for (const std::string& glob : plan.protected_globs) {
        HALVERN_TRY(add_glob_denials(text, glob));
    }
    // A denied path missing at launch is denied whole by its path's lines below; its pattern
    // adds the one line by which the opens of a name made there during the launch are judged
    // as well, which keeps a profile of thousands of such denials within what a launch carries.
    constexpr std::string_view kReading[] = {"file-read*"};
    for (const std::string& glob : plan.missing_denied_globs) {
        HALVERN_TRY(add_glob_denials(text, glob, kReading));
    }
    // A literal match on the root directory itself: its contents stay removable, but the root
    // cannot be deleted or renamed away.
    for (std::size_t i = 0; i < plan.write_roots.size(); ++i) {
        text += fmt::format(
            "(deny file-write-unlink (require-all (literal (param \"{}\")) (vnode-type "
            "DIRECTORY)))\n",
            definition_name("WRITE_ROOT", i));
    }
    const std::vector<std::string> ancestors = protected_ancestors(plan);
    for (std::size_t n = 0; n < ancestors.size(); ++n) {
        std::string name = definition_name("PROTECTED_ANCESTOR", n);
        // The text may name a parameter before it is defined, because definitions are kept apart
        // from the text. The name is formatted first since the definition then takes it.
        text += fmt::format(
            "(deny file-write-unlink (require-all (vnode-type DIRECTORY) (literal (param "
            "\"{}\"))))\n",
            name);
        HALVERN_TRY(builder.add_definition(std::move(name), ancestors[n]));
    }
    for (std::size_t i = 0; i < plan.denied_paths.size(); ++i) {
        const std::string name = definition_name(kDeniedPathFamily, i);
        for (const std::string_view operation :
             {"file-read*", "file-write*", "file-write-unlink"}) {
            text += fmt::format("(deny {} (subpath (param \"{}\")))\n", operation, name);
        }
    }
    // No read operation is listed, which is the difference from the denied paths above.
    for (std::size_t i = 0; i < plan.write_denied_paths.size(); ++i) {
        const std::string name = definition_name(kWriteDeniedPathFamily, i);
        for (const std::string_view operation : {"file-write*", "file-write-unlink"}) {
            text += fmt::format("(deny {} (subpath (param \"{}\")))\n", operation, name);
        }
    }
    if (plan.unrestricted) {
        text += preferences_profile_text();
        text += '\n';
    }
    return add_network(builder, network);
}

}  // namespace

// The builder lives only here, so after a failure its half-written text is discarded and the
// caller gets the error alone.
std::expected<SeatbeltProfile, SeatbeltProfileError> SeatbeltProfile::build(
    const MacosFilesystemPlan& filesystem, const MacosNetworkPlan& network) {
    ProfileBuilder builder;
    HALVERN_TRY(build_into(builder, filesystem, network));
    return std::move(builder).finish();
}

}  // namespace halvern_macos::seatbelt
