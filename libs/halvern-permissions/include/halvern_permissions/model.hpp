#pragma once

#include <algorithm>
#include <compare>
#include <expected>
#include <string>
#include <vector>

#include "halvern_permissions/enums.hpp"
#include "halvern_permissions/error.hpp"

namespace halvern_permissions {

class GrantId;

// Capabilities are ordered by their texts' bytes as unsigned values, a proper prefix first, so
// that the canonical order never depends on the host's locale or on char signedness.

class FilesystemCapability {
  public:
    // The path must be non-blank and NUL-free; it is kept as given. Besides absolute paths it
    // may be a selector, glob or marker text: the model does not interpret it.
    static std::expected<FilesystemCapability, PermissionError> create(
        FilesystemOperation operation, std::string path);
    // For capabilities read back from the grant store, which are taken as stored.
    static FilesystemCapability unchecked(FilesystemOperation operation, std::string path) {
        return FilesystemCapability(operation, std::move(path));
    }

    FilesystemOperation operation() const { return operation_; }
    const std::string& path() const { return path_; }

    friend bool operator==(const FilesystemCapability&, const FilesystemCapability&) = default;
    // Operation code first, then path bytes.
    friend std::strong_ordering operator<=>(const FilesystemCapability& a,
                                            const FilesystemCapability& b);

  private:
    FilesystemCapability(FilesystemOperation operation, std::string path)
        : operation_(operation), path_(std::move(path)) {}

    FilesystemOperation operation_;
    std::string path_;
};

class NetworkCapability {
  public:
    static std::expected<NetworkCapability, PermissionError> create(std::string endpoint);
    static NetworkCapability unchecked(std::string endpoint) {
        return NetworkCapability(std::move(endpoint));
    }

    const std::string& endpoint() const { return endpoint_; }

    friend bool operator==(const NetworkCapability&, const NetworkCapability&) = default;
    friend std::strong_ordering operator<=>(const NetworkCapability& a, const NetworkCapability& b);

  private:
    explicit NetworkCapability(std::string endpoint) : endpoint_(std::move(endpoint)) {}
    std::string endpoint_;
};

class ProcessCapability {
  public:
    static std::expected<ProcessCapability, PermissionError> create(std::string program);
    static ProcessCapability unchecked(std::string program) {
        return ProcessCapability(std::move(program));
    }

    const std::string& program() const { return program_; }

    friend bool operator==(const ProcessCapability&, const ProcessCapability&) = default;
    friend std::strong_ordering operator<=>(const ProcessCapability& a, const ProcessCapability& b);

  private:
    explicit ProcessCapability(std::string program) : program_(std::move(program)) {}
    std::string program_;
};

// Three lists of capabilities. Sets built with the `with_` operations are sorted and free of
// duplicates, so equal requests serialise to equal bytes; a set read back from the grant store
// keeps whatever order it had, which is why nothing here relies on order except `==`, which
// compares the lists element by element.
class PermissionSet {
  public:
    PermissionSet() = default;
    static PermissionSet unchecked(std::vector<FilesystemCapability> filesystem,
                                   std::vector<NetworkCapability> network,
                                   std::vector<ProcessCapability> child_processes);

    // Add an entry unless an equal one is present, keeping ascending order.
    PermissionSet with_filesystem(FilesystemCapability capability) &&;
    PermissionSet with_network(NetworkCapability capability) &&;
    PermissionSet with_child_process(ProcessCapability capability) &&;
    // The same as adding each entry in turn, with one sort for them all: what a whole profile
    // asks for costs time in proportion to its rules, not to their square.
    PermissionSet with_filesystem_entries(std::vector<FilesystemCapability> capabilities) &&;
    PermissionSet with_network_entries(std::vector<NetworkCapability> capabilities) &&;

    // Every entry of each list of this set has an equal entry in the same list of `other`.
    bool is_subset_of(const PermissionSet& other) const;

    const std::vector<FilesystemCapability>& filesystem() const { return filesystem_; }
    const std::vector<NetworkCapability>& network() const { return network_; }
    const std::vector<ProcessCapability>& child_processes() const { return child_processes_; }

    friend bool operator==(const PermissionSet&, const PermissionSet&) = default;

  private:
    std::vector<FilesystemCapability> filesystem_;
    std::vector<NetworkCapability> network_;
    std::vector<ProcessCapability> child_processes_;
};

// Membership in a list of capabilities of any order (a set read from the store keeps its own), by
// a copy sorted once: checking a whole list against another costs their sizes times a logarithm.
template <class Capability>
class CapabilityLookup {
  public:
    explicit CapabilityLookup(std::vector<Capability> list) : sorted_(std::move(list)) {
        std::sort(sorted_.begin(), sorted_.end());
    }

    bool contains(const Capability& capability) const {
        return std::binary_search(sorted_.begin(), sorted_.end(), capability);
    }

  private:
    std::vector<Capability> sorted_;
};

// Who asks (tool, digests, platform, architecture) and what the launch could touch. A request
// authorises nothing by itself; only a grant for its exact canonical text does.
class PermissionRequest {
  public:
    // Checks, the first failure returned: tool id, tool version (non-blank, NUL-free), manifest
    // digest, config digest (64 lowercase hexadecimal digits), architecture (non-blank,
    // NUL-free). Texts are kept untrimmed.
    static std::expected<PermissionRequest, PermissionError> create(
        std::string tool_id, std::string tool_version, std::string manifest_digest,
        std::string config_digest, PlatformId platform, std::string architecture,
        PermissionSet capabilities);

    const std::string& tool_id() const { return tool_id_; }
    const std::string& tool_version() const { return tool_version_; }
    const std::string& manifest_digest() const { return manifest_digest_; }
    const std::string& config_digest() const { return config_digest_; }
    PlatformId platform() const { return platform_; }
    const std::string& architecture() const { return architecture_; }
    const PermissionSet& capabilities() const { return capabilities_; }

    // The canonical compact JSON text (canonical.hpp).
    std::string serialize() const;
    // 64 lowercase hexadecimal digits of the SHA-256 of the canonical text.
    std::string digest() const;
    GrantId grant_id() const;

    friend bool operator==(const PermissionRequest&, const PermissionRequest&) = default;

  private:
    PermissionRequest() = default;

    std::string tool_id_;
    std::string tool_version_;
    std::string manifest_digest_;
    std::string config_digest_;
    PlatformId platform_;
    std::string architecture_;
    PermissionSet capabilities_;
};

// Identifying texts: at least one character outside Unicode White_Space, and no NUL byte.
bool is_identifying_text(std::string_view text);
// Exactly 64 characters of 0-9 and a-f.
bool is_digest_text(std::string_view text);

}  // namespace halvern_permissions
