// A stand-in for launchctl with the two commands the launch session runs:
//   halvern-launchctl bootstrap user/UID JOB-FILE
//   halvern-launchctl bootout user/UID/LABEL
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "launchctl.hpp"

namespace {

// A decimal user id with nothing else around it.
std::optional<uid_t> parse_uid(std::string_view text) {
    unsigned long value = 0;
    const auto [last, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || last != text.data() + text.size() ||
        value >= static_cast<unsigned long>(static_cast<uid_t>(-1))) {
        return std::nullopt;
    }
    return static_cast<uid_t>(value);
}

int usage() {
    std::fputs(
        "usage: halvern-launchctl bootstrap user/UID JOB-FILE\n"
        "       halvern-launchctl bootout user/UID/LABEL\n",
        stderr);
    return halvern_launchctl::exit_usage;
}

int finish(const std::expected<void, halvern_launchctl::Failure>& result) {
    if (result) {
        return 0;
    }
    // A job already gone is said by the exit status alone: its watcher removes a job whenever
    // its helper ends, often just before the host's own bootout, whose standard error is the
    // application's.
    if (result.error().exit_status != halvern_launchctl::exit_no_such_job) {
        std::fprintf(stderr, "halvern-launchctl: %s\n", result.error().message.c_str());
    }
    return result.error().exit_status;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    constexpr std::string_view domain_prefix = "user/";
    if (command == "bootstrap" && argc == 4) {
        const std::string_view domain = argv[2];
        if (!domain.starts_with(domain_prefix)) {
            return usage();
        }
        const auto uid = parse_uid(domain.substr(domain_prefix.size()));
        if (!uid) {
            return usage();
        }
        return finish(halvern_launchctl::bootstrap(*uid, argv[3]));
    }
    if (command == "bootout" && argc == 3) {
        std::string_view target = argv[2];
        if (!target.starts_with(domain_prefix)) {
            return usage();
        }
        target.remove_prefix(domain_prefix.size());
        const auto slash = target.find('/');
        if (slash == std::string_view::npos) {
            return usage();
        }
        const auto uid = parse_uid(target.substr(0, slash));
        if (!uid) {
            return usage();
        }
        return finish(halvern_launchctl::bootout(*uid, std::string(target.substr(slash + 1))));
    }
    return usage();
}
