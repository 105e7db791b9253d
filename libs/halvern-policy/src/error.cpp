/*
 * Builds policy errors and renders them as a message or as a debug text. An error is a kind, two
 * text slots and an access mode, and the kind decides what the slots mean. The factories fill the
 * slots, while the getters, field_names and the templates in kTexts read them by kind. These
 * places must agree, so a new kind has to be added to each of them that concerns it.
 */
#include "halvern_policy/error.hpp"

#include <fmt/format.h>

#include "halvern_sys/kind_text.hpp"
#include "halvern_text/quote.hpp"

namespace halvern_policy::error {

namespace {

using Kind = PolicyError::Kind;

// Paths, patterns, literals and endpoints are shown as lossy UTF-8, or quoted; a rule's or a
// context's own message is shown alone.
constexpr auto kTexts = std::to_array<halvern_sys::KindText<Kind>>({
    {Kind::EmptyPath, "EmptyPath", "path cannot be empty"},
    {Kind::ExpectedAbsolute, "ExpectedAbsolute", "path must be absolute: {path}"},
    {Kind::ExpectedRelative, "ExpectedRelative", "path must be workspace-relative: {path}"},
    {Kind::PathContainsNul, "PathContainsNul", "path must not contain a NUL character: {path}"},
    {Kind::ParentTraversal, "ParentTraversal",
     "workspace-relative path cannot contain parent traversal: {path}"},
    {Kind::InvalidDomainPattern, "InvalidDomainPattern", "invalid domain pattern: {pattern}"},
    {Kind::ResolvedAddressMismatch, "ResolvedAddressMismatch",
     "resolved address {address} does not match IP literal {literal}"},
    {Kind::InvalidGlobPattern, "InvalidGlobPattern", "invalid glob pattern {pattern:?}: {reason}"},
    {Kind::UnsupportedGlobAccess, "UnsupportedGlobAccess",
     "filesystem glob rules support only deny access; requested {access}"},
    {Kind::InvalidProtectedPath, "InvalidProtectedPath",
     "invalid protected relative path {path:?}: {reason}"},
    {Kind::InvalidContext, "InvalidContext", "{message}"},
    {Kind::InvalidRule, "InvalidRule", "{message}"},
    {Kind::InvalidLocalIpcEndpoint, "InvalidLocalIpcEndpoint",
     "invalid local-IPC endpoint {endpoint:?}: {reason}"},
});
// These are the field names that message() passes to render, so a new placeholder belongs in both
// places.
static_assert(halvern_sys::well_formed(kTexts, {"path", "pattern", "literal", "endpoint", "message",
                                                "reason", "address", "access"}));

// Lets the getters return a reference even when the kind lacks the field. The static string
// outlives every caller, where a temporary would leave the reference dangling.
const std::string& empty_text() {
    static const std::string empty;
    return empty;
}

// The range test relies on the path kinds being declared next to each other. Another kind placed
// between ExpectedAbsolute and ParentTraversal would have its first text reported by path().
// EmptyPath carries no path, so it stays out.
bool is_path_kind(Kind kind) {
    return (kind >= Kind::ExpectedAbsolute && kind <= Kind::ParentTraversal) ||
           kind == Kind::InvalidProtectedPath;
}

// ResolvedAddressMismatch also fills the second slot, but with an address, so it is not listed.
bool has_reason(Kind kind) {
    return kind == Kind::InvalidGlobPattern || kind == Kind::InvalidProtectedPath ||
           kind == Kind::InvalidLocalIpcEndpoint;
}

// The names of the fields this variant carries, in their declared order: the first text field,
// then the second.
std::pair<std::string_view, std::string_view> field_names(Kind kind) {
    // Without a default label, compilers that check enum switches can warn when a new kind is not
    // handled here.
    switch (kind) {
        case Kind::EmptyPath:
        case Kind::UnsupportedGlobAccess:
            return {};
        case Kind::ExpectedAbsolute:
        case Kind::ExpectedRelative:
        case Kind::PathContainsNul:
        case Kind::ParentTraversal:
            return {"path", {}};
        case Kind::InvalidDomainPattern:
            return {"pattern", {}};
        case Kind::ResolvedAddressMismatch:
            return {"literal", "address"};
        case Kind::InvalidGlobPattern:
            return {"pattern", "reason"};
        case Kind::InvalidProtectedPath:
            return {"path", "reason"};
        case Kind::InvalidContext:
        case Kind::InvalidRule:
            return {"message", {}};
        case Kind::InvalidLocalIpcEndpoint:
            return {"endpoint", "reason"};
    }
    // Reached only for a value outside the enumerators; debug_string then prints no fields.
    return {};
}

}  // namespace

PolicyError PolicyError::empty_path() {
    return PolicyError(Kind::EmptyPath);
}
PolicyError PolicyError::expected_absolute(std::string path) {
    return PolicyError(Kind::ExpectedAbsolute, std::move(path));
}
PolicyError PolicyError::expected_relative(std::string path) {
    return PolicyError(Kind::ExpectedRelative, std::move(path));
}
PolicyError PolicyError::path_contains_nul(std::string path) {
    return PolicyError(Kind::PathContainsNul, std::move(path));
}
PolicyError PolicyError::parent_traversal(std::string path) {
    return PolicyError(Kind::ParentTraversal, std::move(path));
}
PolicyError PolicyError::invalid_domain_pattern(std::string pattern) {
    return PolicyError(Kind::InvalidDomainPattern, std::move(pattern));
}
// The literal goes into the first slot and the address into the second, although the message shows
// the address first. Both parameters are strings, so swapped arguments would compile unnoticed.
PolicyError PolicyError::resolved_address_mismatch(std::string literal, std::string address) {
    return PolicyError(Kind::ResolvedAddressMismatch, std::move(literal), std::move(address));
}
PolicyError PolicyError::invalid_glob_pattern(std::string pattern, std::string reason) {
    return PolicyError(Kind::InvalidGlobPattern, std::move(pattern), std::move(reason));
}
// The one factory that sets the access mode. No other kind has a template or debug form that shows
// it.
PolicyError PolicyError::unsupported_glob_access(AccessMode access) {
    PolicyError error(Kind::UnsupportedGlobAccess);
    error.access_ = access;
    return error;
}
PolicyError PolicyError::invalid_protected_path(std::string path, std::string reason) {
    return PolicyError(Kind::InvalidProtectedPath, std::move(path), std::move(reason));
}
PolicyError PolicyError::invalid_context(std::string message) {
    return PolicyError(Kind::InvalidContext, std::move(message));
}
PolicyError PolicyError::invalid_rule(std::string message) {
    return PolicyError(Kind::InvalidRule, std::move(message));
}
PolicyError PolicyError::invalid_local_ipc_endpoint(std::string endpoint, std::string reason) {
    return PolicyError(Kind::InvalidLocalIpcEndpoint, std::move(endpoint), std::move(reason));
}

// Like the other text getters, this returns a reference into the error itself or to the shared
// empty text, so the reference must not be kept longer than the error.
const std::string& PolicyError::path() const {
    return is_path_kind(kind_) ? first_ : empty_text();
}
// Two kinds keep a pattern in the first slot: kind() tells a domain pattern from a glob.
const std::string& PolicyError::pattern() const {
    return kind_ == Kind::InvalidDomainPattern || kind_ == Kind::InvalidGlobPattern ? first_
                                                                                    : empty_text();
}
const std::string& PolicyError::literal() const {
    return kind_ == Kind::ResolvedAddressMismatch ? first_ : empty_text();
}
const std::string& PolicyError::address() const {
    return kind_ == Kind::ResolvedAddressMismatch ? second_ : empty_text();
}
const std::string& PolicyError::reason() const {
    return has_reason(kind_) ? second_ : empty_text();
}
const std::string& PolicyError::endpoint() const {
    return kind_ == Kind::InvalidLocalIpcEndpoint ? first_ : empty_text();
}

std::string PolicyError::message() const {
    using halvern_sys::field;
    using halvern_sys::lossy_field;
    // The first slot is offered under five names and the second under two; the template of the
    // kind uses just those that fit. A ParentTraversal error for "a/../b" fills {path} and ends in
    // "parent traversal: a/../b", and the same text offered as {pattern} or {literal} goes unused.
    return halvern_sys::render(kTexts, kind_, lossy_field("path", first_),
                               lossy_field("pattern", first_), lossy_field("literal", first_),
                               lossy_field("endpoint", first_), field("message", first_),
                               field("reason", second_), field("address", second_),
                               field("access", access::access_mode_name(access_)));
}

std::string PolicyError::debug_string() const {
    std::string out(text_of(kTexts, kind_).name);
    const auto [first_name, second_name] = field_names(kind_);
    // Handled apart because the access mode is not a text slot: field_names returns no names for
    // this kind, and the next test would print the bare kind name.
    if (kind_ == Kind::UnsupportedGlobAccess) {
        return fmt::format("{} {{ access: {} }}", out, access::access_mode_name(access_));
    }
    if (first_name.empty()) {
        return out;
    }
    // Doubled braces are fmt's escape for a literal brace. A domain pattern error for a/b reads
    // InvalidDomainPattern { pattern: "a/b" }, while EmptyPath has already returned as its name
    // alone.
    out += fmt::format(" {{ {}: {}", first_name, halvern_text::quote(first_));
    if (!second_name.empty()) {
        out += fmt::format(", {}: {}", second_name, halvern_text::quote(second_));
    }
    out += " }";
    return out;
}

}  // namespace halvern_policy::error
