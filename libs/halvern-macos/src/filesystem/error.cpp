// The factories and texts of the filesystem lowering error.
#include "halvern_macos/filesystem/error.hpp"

#include <fmt/format.h>

#include "halvern_text/quote.hpp"

namespace halvern_macos::error {

using halvern_text::quote;

MacosFilesystemError MacosFilesystemError::backend_contract(
    halvern_backend_api::model::BackendContractError error) {
    MacosFilesystemError wrapped(Kind::BackendContract);
    wrapped.contract_ = std::move(error);
    return wrapped;
}

MacosFilesystemError MacosFilesystemError::external_ownership() {
    return MacosFilesystemError(Kind::ExternalOwnership);
}

MacosFilesystemError MacosFilesystemError::required_path_missing(std::string path) {
    return MacosFilesystemError(Kind::RequiredPathMissing, std::move(path));
}

MacosFilesystemError MacosFilesystemError::executable_root_missing(std::string path) {
    return MacosFilesystemError(Kind::ExecutableRootMissing, std::move(path));
}

MacosFilesystemError MacosFilesystemError::executable_root_not_directory(std::string path) {
    return MacosFilesystemError(Kind::ExecutableRootNotDirectory, std::move(path));
}

MacosFilesystemError MacosFilesystemError::executable_root_not_readable(std::string path) {
    return MacosFilesystemError(Kind::ExecutableRootNotReadable, std::move(path));
}

MacosFilesystemError MacosFilesystemError::invalid_executable_root(std::string path) {
    return MacosFilesystemError(Kind::InvalidExecutableRoot, std::move(path));
}

MacosFilesystemError MacosFilesystemError::metadata(std::string path, halvern_sys::IoError source) {
    MacosFilesystemError error(Kind::Metadata, std::move(path));
    error.source_ = std::move(source);
    return error;
}

MacosFilesystemError MacosFilesystemError::symlink(std::string path) {
    return MacosFilesystemError(Kind::Symlink, std::move(path));
}

MacosFilesystemError MacosFilesystemError::read_only_outside_root(std::string path,
                                                                  std::string root) {
    return MacosFilesystemError(Kind::ReadOnlyOutsideRoot, std::move(path), std::move(root));
}

MacosFilesystemError MacosFilesystemError::invalid_scope(std::string path) {
    return MacosFilesystemError(Kind::InvalidScope, std::move(path));
}

MacosFilesystemError MacosFilesystemError::glob_root_not_utf8(std::string path) {
    return MacosFilesystemError(Kind::GlobRootNotUtf8, std::move(path));
}

MacosFilesystemError MacosFilesystemError::glob_canonical_path_not_utf8(std::string path) {
    return MacosFilesystemError(Kind::GlobCanonicalPathNotUtf8, std::move(path));
}

MacosFilesystemError MacosFilesystemError::non_deny_glob(std::string pattern) {
    return MacosFilesystemError(Kind::NonDenyGlob, std::move(pattern));
}

std::string MacosFilesystemError::message() const {
    switch (kind_) {
        case Kind::BackendContract:
            return contract_ ? contract_->message() : std::string();
        case Kind::ExternalOwnership:
            return "external filesystem ownership is not a local macOS backend mode";
        case Kind::RequiredPathMissing:
            return fmt::format("required filesystem scope is missing: {}", quote(path_));
        case Kind::ExecutableRootMissing:
            return fmt::format("configured executable runtime root is missing: {}", quote(path_));
        case Kind::ExecutableRootNotDirectory:
            return fmt::format("configured executable runtime root is not a directory: {}",
                               quote(path_));
        case Kind::ExecutableRootNotReadable:
            return fmt::format("configured executable runtime root is not readable: {}",
                               quote(path_));
        case Kind::InvalidExecutableRoot:
            return fmt::format(
                "configured executable runtime root is not an absolute safe path: {}",
                quote(path_));
        case Kind::Metadata:
            return fmt::format("failed to inspect filesystem scope {}: {}", quote(path_),
                               source_ ? source_->message() : std::string());
        case Kind::Symlink:
            return fmt::format("filesystem scope contains a symbolic link: {}", quote(path_));
        case Kind::ReadOnlyOutsideRoot:
            return fmt::format("read-only path {} is outside writable root {}", quote(path_),
                               quote(root_));
        case Kind::InvalidScope:
            return fmt::format("macOS filesystem scope is not an absolute normalized path: {}",
                               quote(path_));
        case Kind::GlobRootNotUtf8:
            return fmt::format("macOS filesystem glob root is not valid UTF-8: {}", quote(path_));
        case Kind::GlobCanonicalPathNotUtf8:
            return fmt::format("macOS filesystem glob canonical target is not valid UTF-8: {}",
                               quote(path_));
        case Kind::NonDenyGlob:
            return fmt::format("macOS filesystem glob {} must use deny access", quote(path_));
    }
    return {};
}

}  // namespace halvern_macos::error
