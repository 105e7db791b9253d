/*
 * Describes how the filesystem section of a document maps onto the raw model structs, and gives
 * rule targets a printable name. Each table is a function-local static returned by reference, so
 * it is built on first use and stays valid for the rest of the program. The tables nest by calling
 * one another: the filesystem record pulls in the security and rule records, the rule record pulls
 * in the selector, and rule and selector share one set of target keywords. Field order matters,
 * because a record can also be written as an array whose elements are matched by position.
 */
#include "schema.hpp"

namespace halvern_config::model {

// Returns the enumerator's spelling, not the document keyword: WorkspaceRoot gives
// "WorkspaceRoot", while a document says "workspace-root". The view refers to a string literal, so
// it never dangles.
std::string_view diagnostic_name(RawFilesystemTarget target) {
    switch (target) {
        case RawFilesystemTarget::Absolute:
            return "Absolute";
        case RawFilesystemTarget::Workspace:
            return "Workspace";
        case RawFilesystemTarget::WorkspaceRoot:
            return "WorkspaceRoot";
        case RawFilesystemTarget::Root:
            return "Root";
        case RawFilesystemTarget::Minimal:
            return "Minimal";
        case RawFilesystemTarget::Tmpdir:
            return "Tmpdir";
        case RawFilesystemTarget::SlashTmp:
            return "SlashTmp";
        case RawFilesystemTarget::AbsoluteGlob:
            return "AbsoluteGlob";
        case RawFilesystemTarget::WorkspaceGlob:
            return "WorkspaceGlob";
    }
    // Reached only by a value outside the enumerators above. The switch has no default, so a
    // compiler can warn when a new enumerator is left out; without its own case it would be named
    // "Absolute" here.
    return "Absolute";
}

}  // namespace halvern_config::model

namespace halvern_config::schema {

using reader::field;
using reader::keyword;
using reader::list_of;
using reader::Presence;
using reader::record;

namespace {

const Keywords<RawFilesystemMode>& filesystem_modes() {
    static const Keywords<RawFilesystemMode> k{{{"restricted", RawFilesystemMode::Restricted},
                                                {"unrestricted", RawFilesystemMode::Unrestricted},
                                                {"external", RawFilesystemMode::External}}};
    return k;
}

// A new target needs an entry here to be readable from a document and a case in diagnostic_name to
// be reported under its own name.
const Keywords<RawFilesystemTarget>& filesystem_targets() {
    using T = RawFilesystemTarget;
    static const Keywords<T> k{{{"absolute", T::Absolute},
                                {"workspace", T::Workspace},
                                {"workspace-root", T::WorkspaceRoot},
                                {"root", T::Root},
                                {"minimal", T::Minimal},
                                {"tmpdir", T::Tmpdir},
                                {"slash-tmp", T::SlashTmp},
                                {"absolute-glob", T::AbsoluteGlob},
                                {"workspace-glob", T::WorkspaceGlob}}};
    return k;
}

const Keywords<RawAccessMode>& access_modes() {
    static const Keywords<RawAccessMode> k{{{"read", RawAccessMode::Read},
                                            {"write", RawAccessMode::Write},
                                            {"deny", RawAccessMode::Deny}}};
    return k;
}

const Keywords<RawMissingPathBehavior>& missing_path_behaviors() {
    static const Keywords<RawMissingPathBehavior> k{
        {{"error", RawMissingPathBehavior::Error}, {"skip", RawMissingPathBehavior::Skip}}};
    return k;
}

const Record<RawFilesystemSecurity>& security() {
    static const Record<RawFilesystemSecurity> r{
        "RawFilesystemSecurity",
        {field("dangerously_allow_git_write", &RawFilesystemSecurity::dangerously_allow_git_write,
               reader::read_bool)}};
    return r;
}

// The target must be given in both forms, while path may be left out of a table but not out of an
// array, where a gap would shift the positions.
const Record<RawSelector>& selector() {
    static const Record<RawSelector> r{
        "RawSelector",
        {field("target", &RawSelector::target, keyword(filesystem_targets()), Presence::Required),
         field("path", &RawSelector::path, reader::read_string, Presence::RequiredInArray)}};
    return r;
}

// Target, path and pattern are read independently, so this table doesn't reject a combination that
// makes little sense: { target = 'root', path = 'x', access = 'deny' } reads without error.
// Relations between the fields have to be checked after reading.
const Record<RawFilesystemRule>& filesystem_rule() {
    using R = RawFilesystemRule;
    static const Record<R> r{
        "RawFilesystemRule",
        {field("target", &R::target, keyword(filesystem_targets()), Presence::Required),
         field("path", &R::path, reader::read_string, Presence::RequiredInArray),
         field("pattern", &R::pattern, reader::read_string, Presence::RequiredInArray),
         field("access", &R::access, keyword(access_modes()), Presence::Required),
         field("missing_path", &R::missing_path, keyword(missing_path_behaviors()),
               Presence::RequiredInArray),
         field("read_only_subpaths", &R::read_only_subpaths, list_of(record(selector())))}};
    return r;
}

}  // namespace

// In the array form the positions are mode, glob_scan_max_depth, additional_protected_paths,
// security, rules. Inserting a field anywhere but at the end changes the meaning of existing
// arrays.
const Record<RawFilesystem>& filesystem() {
    using R = RawFilesystem;
    static const Record<R> r{
        "RawFilesystem",
        {field("mode", &R::mode, keyword(filesystem_modes()), Presence::RequiredInArray),
         field("glob_scan_max_depth", &R::glob_scan_max_depth, reader::read_usize,
               Presence::RequiredInArray),
         field("additional_protected_paths", &R::additional_protected_paths,
               list_of(reader::read_string)),
         field("security", &R::security, record(security()), Presence::RequiredInArray),
         field("rules", &R::rules, list_of(record(filesystem_rule())))}};
    return r;
}

}  // namespace halvern_config::schema
