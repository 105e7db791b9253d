// Reading the helper's command line.
#include "arguments.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "halvern_sys/try.hpp"

namespace halvern_macos_helper {

namespace {

// A decimal number with nothing around it, within [minimum, maximum].
template <typename Number>
std::expected<Number, std::string> decimal(std::string_view text, Number minimum, Number maximum,
                                           std::string_view what) {
    Number value{};
    const auto [last, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || last != text.data() + text.size() ||
        value < minimum || value > maximum) {
        return std::unexpected(fmt::format("the {} is not a decimal number in range", what));
    }
    return value;
}

// The label names the job's cgroup and service socket; the launcher accepted it, and descriptor
// 3 must be bound to the name made from it, so here it only has to be one path component.
bool plain_label(std::string_view label) {
    return !label.empty() && label != "." && label != ".." &&
           label.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

std::expected<Arguments, std::string> parse_arguments(std::span<const std::string_view> words,
                                                      uid_t euid) {
    constexpr std::size_t word_count = 7;
    if (words.size() != word_count) {
        return std::unexpected(
            fmt::format("expected {} words on the command line, got {}", word_count, words.size()));
    }
    if (words[1] != helper_flag) {
        return std::unexpected(fmt::format("the second word must be {}", helper_flag));
    }
    Arguments arguments;
    arguments.helper = std::string(words[0]);
    arguments.label = std::string(words[2]);
    if (!plain_label(arguments.label)) {
        return std::unexpected("the label is not a plain job name");
    }
    arguments.application_pid = HALVERN_TRY(
        decimal<pid_t>(words[3], 1, std::numeric_limits<pid_t>::max(), "application pid"));
    arguments.application_pid_version = HALVERN_TRY(decimal<std::int64_t>(
        words[4], 0, std::numeric_limits<std::int64_t>::max(), "application pid version"));
    arguments.target = std::string(words[5]);
    if (arguments.target != fmt::format("user/{}/{}", euid, arguments.label)) {
        return std::unexpected("the service target is not this user's job of this label");
    }
    arguments.storage = std::string(words[6]);
    if (!arguments.storage.starts_with('/') || arguments.storage.find('\0') != std::string::npos) {
        return std::unexpected("the storage directory is not an absolute path");
    }
    return arguments;
}

}  // namespace halvern_macos_helper
