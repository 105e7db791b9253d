#pragma once

// The schema records of the configuration document, exactly as read: optional keys are unset
// (std::nullopt) or empty when absent; what an unset key means is decided when profiles are
// merged and built.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "halvern_config/permission_model.hpp"

namespace halvern_config::model {

// Filesystem tables.

enum class RawFilesystemMode { Restricted, Unrestricted, External };
enum class RawFilesystemTarget {
    Absolute,
    Workspace,
    WorkspaceRoot,
    Root,
    Minimal,
    Tmpdir,
    SlashTmp,
    AbsoluteGlob,
    WorkspaceGlob,
};
// `Absolute`, `WorkspaceGlob`, ...: the name that builder messages print.
std::string_view diagnostic_name(RawFilesystemTarget target);
enum class RawAccessMode { Read, Write, Deny };
enum class RawMissingPathBehavior { Error, Skip };

// Present with the flag unset differs from absent: merging treats the three states apart.
struct RawFilesystemSecurity {
    std::optional<bool> dangerously_allow_git_write;
};

struct RawSelector {
    RawFilesystemTarget target = RawFilesystemTarget::Absolute;  // required
    std::optional<std::string> path;
};

struct RawFilesystemRule {
    RawFilesystemTarget target = RawFilesystemTarget::Absolute;  // required
    std::optional<std::string> path;
    std::optional<std::string> pattern;
    RawAccessMode access = RawAccessMode::Read;  // required
    std::optional<RawMissingPathBehavior> missing_path;
    std::vector<RawSelector> read_only_subpaths;
};

struct RawFilesystem {
    std::optional<RawFilesystemMode> mode;
    std::optional<std::uint64_t> glob_scan_max_depth;
    std::vector<std::string> additional_protected_paths;
    std::optional<RawFilesystemSecurity> security;
    std::vector<RawFilesystemRule> rules;
};

// Gateway table.

enum class RawRelayByteLimitMode { Unlimited };
// A byte count, or the keyword "unlimited".
using RawRelayByteLimit = std::variant<std::uint64_t, RawRelayByteLimitMode>;

struct RawGatewayConfig {
    std::optional<std::uint64_t> handshake_timeout_ms;
    std::optional<std::uint64_t> dns_timeout_ms;
    std::optional<std::uint64_t> connect_timeout_ms;
    std::optional<std::uint64_t> response_header_timeout_ms;
    std::optional<std::uint64_t> relay_idle_timeout_ms;
    std::optional<std::uint64_t> max_concurrent_connections;
    std::optional<std::uint64_t> max_requests_per_connection;
    std::optional<std::uint64_t> max_resolved_addresses;
    std::optional<std::uint64_t> http_header_bytes;
    std::optional<RawRelayByteLimit> relay_byte_limit;
};

// Network and local-IPC tables.

enum class RawNetworkMode { Disabled, Enabled, External };
enum class RawDomainMode { Disabled, Enabled, Restricted };
enum class RawUnixSocketMode { Disabled, Enabled, Restricted };
enum class RawLocalNetworkAccess { Allow, Deny };
enum class RawDomainAccess { Allow, Deny };

struct RawDomainRule {
    std::string pattern;                              // required
    RawDomainAccess access = RawDomainAccess::Allow;  // required
};

struct RawUnixSocketRule {
    std::string path;                                 // required
    RawDomainAccess access = RawDomainAccess::Allow;  // required
};

struct RawNetwork {
    std::optional<RawNetworkMode> mode;
    std::optional<RawDomainMode> domain_mode;
    std::optional<RawUnixSocketMode> unix_socket_mode;
    std::optional<RawLocalNetworkAccess> local_network_access;
    std::optional<RawGatewayConfig> gateway;
    std::vector<RawDomainRule> domains;
    std::vector<RawUnixSocketRule> unix_sockets;
};

struct RawLocalIpc {
    std::vector<std::string> unix_sockets;
    std::vector<std::string> named_pipes;
};

// Command and runtime tables.

enum class RawEnvironmentBase { All, Core, None };
enum class RawEnvironmentFilterAction { Include, Exclude };
enum class RawStdioMode { Inherit, Null, Pipe };
enum class RawTimeoutMode { BackendDefault, Limit, Disabled };

struct RawEnvironment {
    std::optional<RawEnvironmentBase> inherit;
    std::map<std::string, RawEnvironmentFilterAction> filters;  // byte order of the pattern
    std::map<std::string, std::string> set;                     // byte order of the name
    std::vector<std::string> remove;
};

struct RawStdio {
    std::optional<RawStdioMode> stdin_mode;   // key `stdin`
    std::optional<RawStdioMode> stdout_mode;  // key `stdout`
    std::optional<RawStdioMode> stderr_mode;  // key `stderr`
};

struct RawTimeout {
    std::optional<RawTimeoutMode> mode;
    std::optional<std::uint64_t> milliseconds;
};

struct RawCommand {
    std::optional<std::string> program;
    // Unset differs from empty: an empty list replaces the inherited arguments.
    std::optional<std::vector<std::string>> args;
    std::optional<std::string> working_directory;
    std::optional<RawEnvironment> environment;
    std::optional<RawStdio> stdio;
    std::optional<RawTimeout> timeout;
};

struct RawRuntime {
    std::vector<std::string> executable_roots;
};

// Approval table.

struct RawApproval {
    std::optional<PermissionMode> mode;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<ApprovalTimeoutAction> on_timeout;
    std::optional<ApprovalPersistence> persistence;
};

// Root, profiles and overlays.

struct RawPlatformProfile {
    std::optional<std::string> description;
    std::map<std::string, bool> workspace_roots;
    std::optional<RawFilesystem> filesystem;
    std::optional<RawNetwork> network;
    std::optional<RawLocalIpc> local_ipc;
    std::optional<RawCommand> command;
    std::optional<RawApproval> approval;
    std::optional<RawRuntime> runtime;
};

struct RawProfile {
    std::optional<std::string> description;
    std::vector<std::string> inherits;
    std::map<std::string, bool> workspace_roots;
    std::optional<RawFilesystem> filesystem;
    std::optional<RawNetwork> network;
    std::optional<RawLocalIpc> local_ipc;
    std::optional<RawCommand> command;
    std::optional<RawApproval> approval;
    std::optional<RawRuntime> runtime;
    std::map<PlatformId, RawPlatformProfile> platforms;  // linux, macos, windows
};

struct RawConfig {
    std::optional<std::string> default_profile;
    std::map<std::string, RawProfile> profiles;  // byte order of the name
};

}  // namespace halvern_config::model
