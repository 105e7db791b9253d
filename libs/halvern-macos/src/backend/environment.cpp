// The environment a launch's command starts with.
#include "halvern_command/environment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "halvern_macos/backend/backend.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_macos::backend {

namespace {

using halvern_command::environment::EnvironmentNameKey;
using halvern_command::environment::EnvironmentNameTable;
using halvern_command::error::CommandError;

// The proxy names in the order they are set.
constexpr std::array<std::string_view, 8> kProxyNames = {
    "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
    "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy",
};

// The two members change together: collect() removes and adds a variable in both, so `names` can
// lead from a key to the exact spelling used in `input`.
struct Collected {
    EnvironmentInput input;
    EnvironmentNameTable names;  // the spelling each key is stored under
};

// Adds one host variable; it replaces every earlier variable of the same name in any spelling.
std::expected<void, MacosBackendError> collect(
    Collected& collected, const halvern_backend_api::execution::HostVariable& variable) {
    // A bad name fails the whole collection; the variable is not skipped.
    HALVERN_TRY(halvern_command::environment::validate_name(variable.name),
                MacosBackendError::environment_preparation);
    // Environment entries reach a new program as NUL-terminated strings, so a value with a NUL
    // inside would arrive cut short.
    if (variable.value.find('\0') != std::string::npos) {
        return std::unexpected(MacosBackendError::environment_preparation(
            CommandError::of(CommandError::Kind::EnvironmentValueContainsNul)));
    }
    // Must come before the insertion: `variables` is keyed by exact spelling, so insert_or_assign
    // alone would leave an earlier, differently spelled entry beside the new one.
    halvern_command::environment::remove_environment_name(collected.input.variables,
                                                          collected.names, variable.name);
    collected.names.emplace(EnvironmentNameKey(variable.name), variable.name);
    collected.input.variables.insert_or_assign(variable.name, variable.value);
    return {};
}

// Compares exact spelling, unlike the keys in collect(): "PATH" is a core name, "Path" is not.
bool is_core_name(const std::string& name) {
    for (const std::string& core : core_environment_names()) {
        if (name == core) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<std::string>& core_environment_names() {
    static const std::vector<std::string> names = {
        "PATH",  "HOME",   "LANG",   "USER",    "TEMP",     "TMP",
        "SHELL", "TMPDIR", "LC_ALL", "LOGNAME", "LC_CTYPE",
    };
    return names;
}

std::expected<EnvironmentInput, MacosBackendError> MacosBackend::environment_input(
    EnvironmentBase base, const HostEnvironment* host_environment) {
    Collected collected;
    collected.input.base = base;
    // Returns before any host variable is looked at, so an invalid one cannot cause an error for
    // this base.
    if (base == EnvironmentBase::None) {
        return std::move(collected.input);
    }
    // Without a snapshot the process environment is read once, here.
    std::optional<HostEnvironment> captured;
    if (host_environment == nullptr) {
        // `captured` is declared outside this block because the pointer set here is still read by
        // the loop below.
        captured.emplace(halvern_backend_api::execution::capture_host_environment());
        host_environment = &*captured;
    }
    for (const auto& variable : *host_environment) {
        // The filter runs before validation: with the Core base, a malformed variable outside the
        // list is skipped, while one that is let through fails the call.
        if (base == EnvironmentBase::Core && !is_core_name(variable.name)) {
            continue;
        }
        HALVERN_TRY(collect(collected, variable));
    }
    // The explicit move is needed because a member of a local is not moved implicitly on return.
    return std::move(collected.input);
}

void apply_proxy_environment(std::map<std::string, std::string>& variables, std::uint16_t port) {
    std::vector<EnvironmentNameKey> proxy_keys;
    proxy_keys.reserve(kProxyNames.size());
    for (std::string_view name : kProxyNames) {
        proxy_keys.emplace_back(name);
    }
    // Erases by key and not by exact text, so host entries in a spelling that kProxyNames lacks,
    // but that has an equal key, do not survive beside the new values.
    std::erase_if(variables, [&](const auto& entry) {
        const EnvironmentNameKey key(entry.first);
        return std::find(proxy_keys.begin(), proxy_keys.end(), key) != proxy_keys.end();
    });
    const std::string http = fmt::format("http://127.0.0.1:{}", port);
    const std::string socks = fmt::format("socks5h://127.0.0.1:{}", port);
    // Matched to kProxyNames by index: entries 0 to 3 are the HTTP and HTTPS names, 4 and 5 the
    // ALL_PROXY pair, 6 and 7 the NO_PROXY pair. Reordering either array means reordering the
    // other.
    const std::array<std::string, 8> values = {http, http, http, http, socks, socks, "", ""};
    for (std::size_t i = 0; i < kProxyNames.size(); ++i) {
        variables.insert_or_assign(std::string(kProxyNames[i]), values[i]);
    }
}

}  // namespace halvern_macos::backend
