// The settings of the macOS backend: their checks and where the helper lies.
#include "halvern_macos/backend/config.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "halvern_path/components.hpp"
#include "halvern_path/join.hpp"
#include "halvern_sys/kind_text.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_macos::config {

namespace {

using halvern_path::Component;
using halvern_path::ComponentKind;
using halvern_sys::IoError;

// Looks at the first byte only: "/opt/../x" passes, and nothing is normalised or looked up. The
// empty test must come first, since front() on an empty view is undefined.
bool is_absolute(std::string_view path) {
    return !path.empty() && path.front() == '/';
}

// The path of the running program, as the kernel names it.
std::expected<std::string, IoError> current_executable() {
    std::string target(PATH_MAX, '\0');
    for (;;) {
        // readlink writes no terminating NUL, so the returned length is the only sign of where the
        // path ends.
        const ssize_t length = ::readlink("/proc/self/exe", target.data(), target.size());
        if (length < 0) {
            return std::unexpected(IoError::last_os_error());
        }
        // A result that fills the buffer cannot be told from a truncated one, so only a strictly
        // shorter one is accepted. With 4096 bytes of room, a length of 4095 is taken, while 4096
        // leads to another try with 8192.
        if (static_cast<std::size_t>(length) < target.size()) {
            // Cuts off the NUL padding the string was created with, which would otherwise remain
            // part of the path.
            target.resize(static_cast<std::size_t>(length));
            return target;
        }
        // Possibly cut short: try again with more room.
        target.resize(target.size() * 2);
    }
}

using Kind = MacosBackendConfigError::Kind;

constexpr auto kTexts = std::to_array<halvern_sys::KindText<Kind>>({
    {Kind::HelperPathNotAbsolute, "HelperPathNotAbsolute",
     "macOS helper path must be absolute: {path:?}"},
    {Kind::DefaultCommandTimeoutZero, "DefaultCommandTimeoutZero",
     "default command timeout must be greater than zero"},
    {Kind::SeatbeltExecutablePathNotAbsolute, "SeatbeltExecutablePathNotAbsolute",
     "Seatbelt executable path must be absolute: {path:?}"},
});
// The names listed here must stay in step with the fields message() hands to render.
static_assert(halvern_sys::well_formed(kTexts, {"path"}));

// stat follows links, so a link to a regular file counts. Any failure of the call, such as a
// missing file or an unsearchable directory, reads as false.
bool is_regular_file(const std::string& path) {
    struct stat metadata {};
    return ::stat(path.c_str(), &metadata) == 0 && S_ISREG(metadata.st_mode);
}

}  // namespace

std::string MacosBackendConfigError::message() const {
    return halvern_sys::render(kTexts, kind_, halvern_sys::field("path", path_));
}

std::expected<MacosBackendConfig, MacosBackendConfigError>
MacosBackendConfig::with_helper_executable(MacosBackendConfig&& config, std::string path) {
    // Checked before `config` is moved from, so a refused path leaves the caller's configuration
    // intact.
    if (!is_absolute(path)) {
        return std::unexpected(MacosBackendConfigError::helper_path_not_absolute(std::move(path)));
    }
    MacosBackendConfig extended = std::move(config);
    extended.helper_executable_ = std::move(path);
    return extended;
}

// Only the form of the path is checked here. Whether it names a regular file and not a link is
// found out when a backend is created from the configuration.
std::expected<MacosBackendConfig, MacosBackendConfigError>
MacosBackendConfig::with_seatbelt_executable(MacosBackendConfig&& config, std::string path) {
    if (!is_absolute(path)) {
        return std::unexpected(
            MacosBackendConfigError::seatbelt_executable_path_not_absolute(std::move(path)));
    }
    MacosBackendConfig extended = std::move(config);
    extended.seatbelt_executable_ = std::move(path);
    return extended;
}

// A configured path is returned as it is, without looking for the file. Otherwise the location is
// worked out anew on each call and not remembered.
std::expected<std::string, IoError> MacosBackendConfig::helper_executable() const {
    if (helper_executable_) {
        return *helper_executable_;
    }
    auto executable = HALVERN_TRY(current_executable());
    return helper_beside_executable(executable);
}

std::expected<std::string, IoError> helper_beside_executable(std::string_view executable_path) {
    std::vector<Component> directory = halvern_path::split_components(executable_path);
    // An empty path or a bare "/" has no program name to replace, and the pop_back below needs at
    // least one component.
    if (directory.empty() || directory.back().kind == ComponentKind::Root) {
        return std::unexpected(IoError::from_kind(halvern_sys::IoErrorKind::NotFound));
    }
    directory.pop_back();
    const std::string directory_path = halvern_path::join_components(directory);
    std::string candidate = halvern_path::join(directory_path, kHelperExecutableName);
    // Tried first, so a helper lying right beside the program wins even inside a directory called
    // "deps".
    if (is_regular_file(candidate)) {
        return candidate;
    }
    // Test and example programs are built one directory below the programs they accompany.
    const bool in_deps = !directory.empty() && directory.back().kind == ComponentKind::Name &&
                         directory.back().text == "deps";
    // For "/w/debug/deps/t1" the candidate in "/w/debug/deps" was not found, so "deps" is dropped
    // and the helper is expected in "/w/debug". That path is returned without a check.
    if (in_deps) {
        directory.pop_back();
        return halvern_path::join(halvern_path::join_components(directory), kHelperExecutableName);
    }
    // Returned although no regular file was found there: success from this function does not mean
    // that the helper exists.
    return candidate;
}

}  // namespace halvern_macos::config
