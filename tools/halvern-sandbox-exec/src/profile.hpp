#pragma once

// The rules the stand-in reads from a generated profile.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.hpp"
#include "error.hpp"
#include "path_pattern.hpp"

namespace halvern_sandbox_exec {

// A granted filesystem root: a whole tree (`subpath`) or one file (`literal`).
struct Root {
    std::string path;
    bool literal = false;

    friend bool operator==(const Root&, const Root&) = default;
};

enum class NetworkMode { Disabled, Unrestricted, Proxied };

// What a generated profile grants and denies, with every parameter resolved. Denials are kept
// by what they take away (everything, or writing), whichever grant or deny line they came from.
struct ProfileRules {
    // Full-root grants (an unrestricted filesystem).
    bool read_everything = false;
    bool write_everything = false;
    std::vector<Root> read_roots;
    std::vector<Root> write_roots;
    std::vector<std::string> executable_roots;

    // Neither readable nor writable, with everything below.
    std::vector<std::string> hidden_paths;
    // Readable where granted, never writable, with everything below.
    std::vector<std::string> read_only_paths;
    std::vector<PathPattern> hidden_patterns;
    std::vector<PathPattern> read_only_patterns;
    // Directories that must not be removed or renamed: the literal ones are pinned where they
    // exist at launch. The patterns (a deny glob's ancestors) are held to by what they keep in
    // place: no directory move may take a name out from under a deny pattern (NameRules).
    std::vector<std::string> guarded_directories;
    std::vector<PathPattern> guarded_patterns;

    NetworkMode network = NetworkMode::Disabled;
    std::optional<std::uint16_t> gateway_port;  // Proxied only
    bool unix_sockets = false;                  // Unix-domain sockets may be created
    bool all_unix_sockets = false;
    std::vector<std::string> unix_socket_paths;

    // The fixed preferences and safe-services texts were present.
    bool preferences = false;
    bool safe_services = false;
};

// Reads a profile as the generator writes it: the fixed base text, compared whole, then the
// generated forms and the two other fixed texts, each `(param "NAME")` taken from
// `definitions`. Anything else is refused.
std::expected<ProfileRules, ExecError> parse_profile(std::string_view text,
                                                     const Definitions& definitions);

}  // namespace halvern_sandbox_exec
