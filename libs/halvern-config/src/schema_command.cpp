/*
 * Describes how the command, runtime and approval sections of a document map onto their raw
 * structures. Each function returns a reference to a local static, built on the first call and
 * then shared, so the tables need no start-up order between source files and the references stay
 * valid until the program exits. Records nest by calling one another: the command record pulls in
 * environment, stdio and timeout, which in turn pull in their keyword tables. Defaults and rules
 * on values, such as a nonzero approval timeout, are applied later, when a document is loaded or
 * resolved.
 */
#include "schema.hpp"

namespace halvern_config::schema {

using reader::field;
using reader::keyword;
using reader::list_of;
using reader::Presence;
using reader::record;
using reader::text_map_of;

namespace {

// The strings are the spellings used in the document, so changing one changes what existing
// configurations may say.
const Keywords<RawEnvironmentBase>& environment_bases() {
    static const Keywords<RawEnvironmentBase> k{{{"all", RawEnvironmentBase::All},
                                                 {"core", RawEnvironmentBase::Core},
                                                 {"none", RawEnvironmentBase::None}}};
    return k;
}

const Keywords<RawEnvironmentFilterAction>& filter_actions() {
    static const Keywords<RawEnvironmentFilterAction> k{
        {{"include", RawEnvironmentFilterAction::Include},
         {"exclude", RawEnvironmentFilterAction::Exclude}}};
    return k;
}

const Keywords<RawStdioMode>& stdio_modes() {
    static const Keywords<RawStdioMode> k{{{"inherit", RawStdioMode::Inherit},
                                           {"null", RawStdioMode::Null},
                                           {"pipe", RawStdioMode::Pipe}}};
    return k;
}

// A new enumerator also needs an entry here, or no document can name it.
const Keywords<RawTimeoutMode>& timeout_modes() {
    static const Keywords<RawTimeoutMode> k{{{"backend-default", RawTimeoutMode::BackendDefault},
                                             {"limit", RawTimeoutMode::Limit},
                                             {"disabled", RawTimeoutMode::Disabled}}};
    return k;
}

// Only `inherit` is marked RequiredInArray; the three collections keep the default presence of
// field().
const Record<RawEnvironment>& environment() {
    using R = RawEnvironment;
    static const Record<R> r{
        "RawEnvironment",
        {field("inherit", &R::inherit, keyword(environment_bases()), Presence::RequiredInArray),
         field("filters", &R::filters, text_map_of(keyword(filter_actions()))),
         field("set", &R::set, text_map_of(reader::read_string)),
         field("remove", &R::remove, list_of(reader::read_string))}};
    return r;
}

// The members end in `_mode` because stdin, stdout and stderr are macros in the C library; the
// document keys use the plain names.
const Record<RawStdio>& stdio() {
    using R = RawStdio;
    constexpr auto in_array = Presence::RequiredInArray;
    static const Record<R> r{"RawStdio",
                             {field("stdin", &R::stdin_mode, keyword(stdio_modes()), in_array),
                              field("stdout", &R::stdout_mode, keyword(stdio_modes()), in_array),
                              field("stderr", &R::stderr_mode, keyword(stdio_modes()), in_array)}};
    return r;
}

// The two fields are read independently. Nothing in this record ties `milliseconds` to the mode
// `limit`.
const Record<RawTimeout>& timeout() {
    using R = RawTimeout;
    constexpr auto in_array = Presence::RequiredInArray;
    static const Record<R> r{"RawTimeout",
                             {field("mode", &R::mode, keyword(timeout_modes()), in_array),
                              field("milliseconds", &R::milliseconds, reader::read_u64, in_array)}};
    return r;
}

}  // namespace

// The program and its arguments are separate fields, so an argument containing spaces stays one
// list element.
const Record<RawCommand>& command() {
    using R = RawCommand;
    constexpr auto in_array = Presence::RequiredInArray;
    static const Record<R> r{
        "RawCommand",
        {field("program", &R::program, reader::read_string, in_array),
         field("args", &R::args, list_of(reader::read_string), in_array),
         field("working_directory", &R::working_directory, reader::read_string, in_array),
         field("environment", &R::environment, record(environment()), in_array),
         field("stdio", &R::stdio, record(stdio()), in_array),
         field("timeout", &R::timeout, record(timeout()), in_array)}};
    return r;
}

// Accepts any list of strings; validate_runtime later demands absolute paths without parent
// traversal, NUL or duplicates.
const Record<RawRuntime>& runtime() {
    static const Record<RawRuntime> r{
        "RawRuntime",
        {field("executable_roots", &RawRuntime::executable_roots, list_of(reader::read_string))}};
    return r;
}

// The table holds no default: an approval section without a mode becomes Disabled when the profile
// is resolved.
const Keywords<PermissionMode>& permission_modes() {
    static const Keywords<PermissionMode> k{
        {{"disabled", PermissionMode::Disabled},
         {"preflight", PermissionMode::Preflight},
         {"on-demand", PermissionMode::OnDemand},
         {"preflight-and-on-demand", PermissionMode::PreflightAndOnDemand}}};
    return k;
}

const Keywords<ApprovalPersistence>& approval_persistences() {
    static const Keywords<ApprovalPersistence> k{{{"launch", ApprovalPersistence::Launch},
                                                  {"session", ApprovalPersistence::Session},
                                                  {"persistent", ApprovalPersistence::Persistent}}};
    return k;
}

// With a single entry, `deny` is the only action a document can name.
const Keywords<ApprovalTimeoutAction>& approval_timeout_actions() {
    static const Keywords<ApprovalTimeoutAction> k{{{"deny", ApprovalTimeoutAction::Deny}}};
    return k;
}

// A `timeout_ms` of 0 is a valid u64 and gets through this reader; validate_approval refuses it
// afterwards. A value left out stays absent here, which lets resolving tell it from a written one
// and use 10,000 ms.
const Record<RawApproval>& approval() {
    using R = RawApproval;
    constexpr auto in_array = Presence::RequiredInArray;
    static const Record<R> r{
        "RawApproval",
        {field("mode", &R::mode, keyword(permission_modes()), in_array),
         field("timeout_ms", &R::timeout_ms, reader::read_u64, in_array),
         field("on_timeout", &R::on_timeout, keyword(approval_timeout_actions()), in_array),
         field("persistence", &R::persistence, keyword(approval_persistences()), in_array)}};
    return r;
}

}  // namespace halvern_config::schema
