#pragma once

// What runtime creation and the permission request share: the TOML text's line endings, the
// profile selection, the runtime paths of a call and the default identity of this module.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "errors.hpp"
#include "halvern_config/config.hpp"
#include "halvern_config/resolve.hpp"
#include "halvern_core/preflight/plan.hpp"
#include "halvern_permissions/model.hpp"
#include "runtime_inputs.hpp"

namespace halvern_python {

inline constexpr std::string_view default_tool_id = "halvern-python";
inline constexpr std::string_view default_tool_version = "0.6.0";

// Every CR LF becomes LF, then every remaining CR becomes LF.
std::string normalize_toml_source(std::string_view text);

// The named profile for macOS, or the default one for a name that is absent or empty.
std::expected<halvern_config::ResolvedProfile, Failure> resolve_profile(
    const halvern_config::Config& config, const std::optional<std::string>& name);

// The paths of a call: a RuntimeContext's, or the process's current directory ("." when it
// cannot be determined) without a minimal path; and the system temporary directory. Needs the
// interpreter lock. `context` is a RuntimeContext or null.
RuntimePaths runtime_paths(PyObject* context);

// The identity a supplied request carries, or the module's default one with the digest of
// `toml` as its configuration digest.
halvern::preflight::PreflightIdentity preflight_identity(
    const halvern_permissions::PermissionRequest* request, std::string_view toml);

}  // namespace halvern_python
