/*
 * Identifies processes by number plus start time, and signals them through pidfds. A pid can be
 * reused, so pidfd_start_time ties the two together: the caller opens the pidfd first, the start
 * time is read by number, and a probe through the pidfd confirms that the number still belonged to
 * that process.
 */
#include "halvern_platform/linux_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <mutex>

#include "halvern_sys/io.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_platform {

std::optional<std::uint64_t> parse_stat_start_time(std::string_view stat) {
    // The name in parentheses may itself hold spaces and ")", so the last ")" is the one that ends
    // it: "7 (a) b) S 1" leaves " S 1".
    const auto name_end = stat.rfind(')');
    if (name_end == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = stat.substr(name_end + 1);
    // After the name come field 3 (state) onwards; the start time is field 22.
    constexpr int start_time_field = 22;
    for (int field = 3; field <= start_time_field; ++field) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(start);
        const auto end = rest.find_first_of(" \n");
        const auto token = rest.substr(0, end);
        if (field == start_time_field) {
            std::uint64_t value = 0;
            const auto [last, error] =
                std::from_chars(token.data(), token.data() + token.size(), value);
            // The whole token must be a number that fits 64 bits; a partly numeric one such as
            // "12x" is rejected.
            if (error != std::errc() || last != token.data() + token.size() || token.empty()) {
                return std::nullopt;
            }
            return value;
        }
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    return std::nullopt;
}

std::expected<std::uint64_t, int> read_start_time(pid_t pid) {
    const auto path = fmt::format("/proc/{}/stat", pid);
    auto text = halvern_sys::read_file(path);
    if (!text) {
        const int error_number = text.error().os_code().value_or(EIO);
        // A missing /proc entry means the process is gone, so it is reported as ESRCH, as the
        // pidfd calls do.
        return std::unexpected(error_number == ENOENT ? ESRCH : error_number);
    }
    const auto start = parse_stat_start_time(*text);
    if (!start) {
        return std::unexpected(EINVAL);
    }
    return *start;
}

std::expected<halvern_sys::UniqueFd, int> open_pidfd(pid_t pid) {
    // pidfd_open gives close-on-exec descriptors without asking.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) {
        return std::unexpected(errno);
    }
    return halvern_sys::UniqueFd(static_cast<int>(fd));
}

int send_pidfd_signal(int pidfd, int signal) {
    if (::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) < 0) {
        return errno;
    }
    return 0;
}

std::expected<std::uint64_t, int> pidfd_start_time(int pidfd, pid_t pid) {
    const std::uint64_t start = HALVERN_TRY(read_start_time(pid));
    // The stat file was read by number; only if the pidfd's process still lives can that number
    // not have passed to another process meanwhile.
    const int probe = send_pidfd_signal(pidfd, 0);
    // Signal 0 delivers nothing and only checks. EPERM still proves that the process exists, so it
    // counts as alive.
    if (probe != 0 && probe != EPERM) {
        return std::unexpected(probe);
    }
    return start;
}

// Probes once with the caller's own pid. Only ENOSYS means the kernel lacks the call; another
// failure, such as running out of descriptors, does not count as missing support.
bool pidfds_available() {
    static const bool available = [] {
        auto fd = open_pidfd(::getpid());
        return fd.has_value() || fd.error() != ENOSYS;
    }();
    return available;
}

}  // namespace halvern_platform
