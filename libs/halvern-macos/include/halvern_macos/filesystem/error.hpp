#pragma once

// The error of lowering a filesystem policy onto the disk.
#include <optional>
#include <string>

#include "halvern_backend_api/contract_error.hpp"
#include "halvern_sys/io_error.hpp"

namespace halvern_macos::error {

// Why the filesystem policy of a launch could not be lowered onto the disk.
class MacosFilesystemError {
  public:
    enum class Kind {
        BackendContract,
        ExternalOwnership,
        RequiredPathMissing,
        ExecutableRootMissing,
        ExecutableRootNotDirectory,
        ExecutableRootNotReadable,
        InvalidExecutableRoot,
        Metadata,
        Symlink,
        ReadOnlyOutsideRoot,
        InvalidScope,
        GlobRootNotUtf8,
        GlobCanonicalPathNotUtf8,
        NonDenyGlob,
    };

    static MacosFilesystemError backend_contract(
        halvern_backend_api::model::BackendContractError error);
    static MacosFilesystemError external_ownership();
    static MacosFilesystemError required_path_missing(std::string path);
    static MacosFilesystemError executable_root_missing(std::string path);
    static MacosFilesystemError executable_root_not_directory(std::string path);
    static MacosFilesystemError executable_root_not_readable(std::string path);
    static MacosFilesystemError invalid_executable_root(std::string path);
    static MacosFilesystemError metadata(std::string path, halvern_sys::IoError source);
    static MacosFilesystemError symlink(std::string path);
    static MacosFilesystemError read_only_outside_root(std::string path, std::string root);
    static MacosFilesystemError invalid_scope(std::string path);
    static MacosFilesystemError glob_root_not_utf8(std::string path);
    static MacosFilesystemError glob_canonical_path_not_utf8(std::string path);
    static MacosFilesystemError non_deny_glob(std::string pattern);

    Kind kind() const { return kind_; }
    // The path of every variant that names one (the pattern text of NonDenyGlob).
    const std::string& path() const { return path_; }
    const std::string& pattern() const { return path_; }
    // The writable root of ReadOnlyOutsideRoot.
    const std::string& root() const { return root_; }
    // The I/O error of Metadata.
    const std::optional<halvern_sys::IoError>& source() const { return source_; }

    // The contract error of BackendContract, whose message and cause are this error's own.
    const halvern_backend_api::model::BackendContractError* backend_contract() const {
        return contract_ ? &*contract_ : nullptr;
    }

    std::string message() const;
    // Only Metadata has an I/O cause.
    std::optional<halvern_sys::IoError> cause() const { return source_; }

  private:
    explicit MacosFilesystemError(Kind kind, std::string path = {}, std::string root = {})
        : kind_(kind), path_(std::move(path)), root_(std::move(root)) {}

    Kind kind_;
    std::string path_;
    std::string root_;
    std::optional<halvern_sys::IoError> source_;
    std::optional<halvern_backend_api::model::BackendContractError> contract_;
};

}  // namespace halvern_macos::error
