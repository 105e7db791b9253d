// The factories and texts of the filesystem lowering error.
#include "halvern_macos/filesystem/error.hpp"

#include "halvern_sys/kind_text.hpp"

namespace halvern_macos::error {

namespace {

using Kind = MacosFilesystemError::Kind;

// BackendContract is transparent: its contract error's message unchanged. NonDenyGlob's path is
// the pattern text.
constexpr auto kTexts = std::to_array<halvern_sys::KindText<Kind>>({
    {Kind::BackendContract, "BackendContract", "{contract}"},
    {Kind::ExternalOwnership, "ExternalOwnership",
     "external filesystem ownership is not a local macOS backend mode"},
    {Kind::RequiredPathMissing, "RequiredPathMissing",
     "required filesystem scope is missing: {path:?}"},
    {Kind::ExecutableRootMissing, "ExecutableRootMissing",
     "configured executable runtime root is missing: {path:?}"},
    {Kind::ExecutableRootNotDirectory, "ExecutableRootNotDirectory",
     "configured executable runtime root is not a directory: {path:?}"},
    {Kind::ExecutableRootNotReadable, "ExecutableRootNotReadable",
     "configured executable runtime root is not readable: {path:?}"},
    {Kind::InvalidExecutableRoot, "InvalidExecutableRoot",
     "configured executable runtime root is not an absolute safe path: {path:?}"},
    {Kind::Metadata, "Metadata", "failed to inspect filesystem scope {path:?}: {cause}"},
    {Kind::Symlink, "Symlink", "filesystem scope contains a symbolic link: {path:?}"},
    {Kind::ReadOnlyOutsideRoot, "ReadOnlyOutsideRoot",
     "read-only path {path:?} is outside writable root {root:?}"},
    {Kind::InvalidScope, "InvalidScope",
     "macOS filesystem scope is not an absolute normalized path: {path:?}"},
    {Kind::GlobRootNotUtf8, "GlobRootNotUtf8",
     "macOS filesystem glob root is not valid UTF-8: {path:?}"},
    {Kind::GlobCanonicalPathNotUtf8, "GlobCanonicalPathNotUtf8",
     "macOS filesystem glob canonical target is not valid UTF-8: {path:?}"},
    {Kind::NonDenyGlob, "NonDenyGlob", "macOS filesystem glob {path:?} must use deny access"},
});
// These are the four fields message() supplies, so a new placeholder has to be added here and
// there together.
static_assert(halvern_sys::well_formed(kTexts, {"contract", "path", "root", "cause"}));

}  // namespace

// Keeps the whole contract error, not just its text, so that the backend error can still reach the
// cause beneath it.
MacosFilesystemError MacosFilesystemError::backend_contract(
    halvern_backend_api::model::BackendContractError error) {
    MacosFilesystemError wrapped(Kind::BackendContract);
    wrapped.contract_ = std::move(error);
    return wrapped;
}

MacosFilesystemError MacosFilesystemError::external_ownership() {
    return MacosFilesystemError(Kind::ExternalOwnership);
}

// Takes only a path, like the other factories that report a scope refused by rule. No I/O error is
// stored, so the text is the whole explanation.
MacosFilesystemError MacosFilesystemError::required_path_missing(std::string path) {
    return MacosFilesystemError(Kind::RequiredPathMissing, std::move(path));
}

MacosFilesystemError MacosFilesystemError::executable_root_missing(std::string path) {
    return MacosFilesystemError(Kind::ExecutableRootMissing, std::move(path));
}

// For a root that exists but is something else; a root that is absent has its own kind, so the two
// can be told apart without reading the text.
MacosFilesystemError MacosFilesystemError::executable_root_not_directory(std::string path) {
    return MacosFilesystemError(Kind::ExecutableRootNotDirectory, std::move(path));
}

MacosFilesystemError MacosFilesystemError::executable_root_not_readable(std::string path) {
    return MacosFilesystemError(Kind::ExecutableRootNotReadable, std::move(path));
}

MacosFilesystemError MacosFilesystemError::invalid_executable_root(std::string path) {
    return MacosFilesystemError(Kind::InvalidExecutableRoot, std::move(path));
}

// The only factory here that stores an I/O error, which message() shows as {cause}.
// walk_for_symlinks() passes the prefix that failed, so for /a/b/c the path may be just /a/b.
MacosFilesystemError MacosFilesystemError::metadata(std::string path, halvern_sys::IoError source) {
    MacosFilesystemError error(Kind::Metadata, std::move(path));
    error.source_ = std::move(source);
    return error;
}

// The path is the linked prefix, or the path the caller of walk_for_symlinks() asked to have
// reported in its place.
MacosFilesystemError MacosFilesystemError::symlink(std::string path) {
    return MacosFilesystemError(Kind::Symlink, std::move(path));
}

// Both arguments are strings, so swapping them would compile and produce a text with the roles
// reversed: the read-only path comes first, the writable root second.
MacosFilesystemError MacosFilesystemError::read_only_outside_root(std::string path,
                                                                  std::string root) {
    return MacosFilesystemError(Kind::ReadOnlyOutsideRoot, std::move(path), std::move(root));
}

MacosFilesystemError MacosFilesystemError::invalid_scope(std::string path) {
    return MacosFilesystemError(Kind::InvalidScope, std::move(path));
}

// The collector uses this for a writable root that is not UTF-8 and also for a protected name that
// is not, in which case the path is the root joined with that name.
MacosFilesystemError MacosFilesystemError::glob_root_not_utf8(std::string path) {
    return MacosFilesystemError(Kind::GlobRootNotUtf8, std::move(path));
}

// The path is the resolved target and not the glob as it was written, because the target is where
// the invalid bytes are.
MacosFilesystemError MacosFilesystemError::glob_canonical_path_not_utf8(std::string path) {
    return MacosFilesystemError(Kind::GlobCanonicalPathNotUtf8, std::move(path));
}

// The pattern goes into the path field, so no separate member or placeholder is needed for it.
MacosFilesystemError MacosFilesystemError::non_deny_glob(std::string pattern) {
    return MacosFilesystemError(Kind::NonDenyGlob, std::move(pattern));
}

// Every field is passed for every kind, so an absent contract or I/O error is replaced by an empty
// string, because reading it unset would be invalid. The texts that name {contract} or {cause}
// belong to the kinds whose factories set those fields.
std::string MacosFilesystemError::message() const {
    return halvern_sys::render(
        kTexts, kind_, halvern_sys::field("contract", contract_ ? contract_->message() : ""),
        halvern_sys::field("path", path_), halvern_sys::field("root", root_),
        halvern_sys::field("cause", source_ ? source_->message() : ""));
}

}  // namespace halvern_macos::error
