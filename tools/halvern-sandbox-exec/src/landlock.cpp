// Landlock rulesets built and applied through the kernel's calls.
#include "landlock.hpp"

#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "halvern_sys/io_error.hpp"
#include "halvern_text/quote.hpp"

namespace halvern_sandbox_exec::landlock {

namespace {

// The kernel's structures, as of ABI 6 (later versions add no fields to them).
struct RulesetAttributes {
    // Field order and widths are the kernel's. The 24 bytes are passed as the size, which tells
    // the kernel how many fields the caller knows.
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};

// Packed as in the kernel's own declaration: 12 bytes, where natural alignment would pad it to 16.
struct __attribute__((packed)) PathBeneathAttributes {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};

struct NetPortAttributes {
    std::uint64_t allowed_access;
    // The kernel takes the port as a 64-bit number in host byte order, so no htons is applied.
    std::uint64_t port;
};

constexpr int kRulePathBeneath = 1;
constexpr int kRuleNetPort = 2;
constexpr unsigned kCreateRulesetVersion = 1U << 0;

std::string os_error(int error_number) {
    return halvern_sys::IoError::from_os(error_number).message();
}

}  // namespace

std::expected<int, ExecError> abi_version() {
    // With this flag, a null pointer and size 0, the call creates no ruleset and returns the
    // version number instead of a descriptor.
    const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
    if (version < 0) {
        // Saved at once, because building the message may itself change errno.
        const int error_number = errno;
        return std::unexpected(ExecError::confinement(
            fmt::format("Landlock is not available: {}", os_error(error_number))));
    }
    return static_cast<int>(version);
}

std::expected<Ruleset, ExecError> Ruleset::create(Access handled_filesystem, Access handled_network,
                                                  std::uint64_t scopes) {
    // A handled right is denied wherever no rule grants it, while a right left out here stays
    // unrestricted by this ruleset.
    const RulesetAttributes attributes{handled_filesystem, handled_network, scopes};
    const long fd = ::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0U);
    if (fd < 0) {
        const int error_number = errno;
        return std::unexpected(ExecError::confinement(
            fmt::format("cannot create the Landlock ruleset: {}", os_error(error_number))));
    }
    return Ruleset(halvern_sys::UniqueFd(static_cast<int>(fd)));
}

std::expected<void, ExecError> Ruleset::allow_path(int beneath, Access access,
                                                   const std::string& path) {
    // The kernel refuses a rule whose rights are empty or not all handled by the ruleset, and
    // directory rights on a plain file, so callers must narrow `access` first. The rule attaches
    // to the file behind the descriptor; `path` serves only the error text.
    const PathBeneathAttributes attributes{access, beneath};
    if (::syscall(SYS_landlock_add_rule, fd_.get(), kRulePathBeneath, &attributes, 0U) != 0) {
        const int error_number = errno;
        return std::unexpected(ExecError::confinement(
            fmt::format("cannot grant {}: {}", halvern_text::quote(path), os_error(error_number))));
    }
    return {};
}

// The rule covers exactly one port; `access` must be among the network rights given to `create`.
std::expected<void, ExecError> Ruleset::allow_port(Access access, std::uint16_t port) {
    const NetPortAttributes attributes{access, port};
    if (::syscall(SYS_landlock_add_rule, fd_.get(), kRuleNetPort, &attributes, 0U) != 0) {
        const int error_number = errno;
        return std::unexpected(ExecError::confinement(
            fmt::format("cannot grant port {}: {}", port, os_error(error_number))));
    }
    return {};
}

std::expected<void, ExecError> Ruleset::restrict_self() {
    // The kernel demands no_new_privs or CAP_SYS_ADMIN in the caller's user namespace. The rules
    // are added to any Landlock restrictions already in force, so this can only take rights away,
    // and rules added to the ruleset afterwards do not change what is enforced.
    if (::syscall(SYS_landlock_restrict_self, fd_.get(), 0U) != 0) {
        const int error_number = errno;
        return std::unexpected(ExecError::confinement(
            fmt::format("cannot enforce the Landlock ruleset: {}", os_error(error_number))));
    }
    return {};
}

}  // namespace halvern_sandbox_exec::landlock
