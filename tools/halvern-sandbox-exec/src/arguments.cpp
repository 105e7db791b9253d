// Reading the stand-in's argument vector.
#include "arguments.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "halvern_macos/seatbelt/profile_descriptor.hpp"
#include "halvern_sys/io.hpp"
#include "halvern_text/quote.hpp"

namespace halvern_sandbox_exec {

// An argument vector becomes an Invocation by one of two routes. read_invocation passes a plain
// vector straight to parse_arguments; when the vector names a descriptor instead, it takes over
// the optional keeper socket, reads the profile's words from the descriptor, appends the vector's
// own "--" and command, and gives the joined list to the same parser. Both forms thus obey one set
// of rules for definitions and commands. Failures come back as ExecError values that quote the
// expected shape.
std::expected<Invocation, ExecError> parse_arguments(std::span<const std::string> arguments) {
    const auto refuse = [](std::string why) {
        return std::unexpected(ExecError::arguments(
            fmt::format("malformed argument vector: {}; expected -p PROFILE [-DNAME=VALUE]... -- "
                        "COMMAND [ARGUMENT]...",
                        why)));
    };
    // The size is tested first, so that words 0 and 1 both exist when they are read.
    if (arguments.size() < 2 || arguments[0] != "-p") {
        return refuse("the profile must come first, after -p");
    }
    Invocation invocation;
    invocation.profile = arguments[1];
    std::size_t i = 2;
    // The scan ends at the first "--", so a later one stays an ordinary argument of the command.
    // It starts after the profile, whose text may be anything, even "--".
    for (; i < arguments.size() && arguments[i] != "--"; ++i) {
        const std::string& word = arguments[i];
        if (!word.starts_with("-D")) {
            return refuse(fmt::format("unexpected argument {}", halvern_text::quote(word)));
        }
        // The search starts past "-D" and takes the first "=": "-DA=b=c" gives equals 3, the name
        // "A" and the value "b=c". "-D=x" gives 2, an empty name, and is refused, while "-DA=" is
        // a valid empty value.
        const std::size_t equals = word.find('=', 2);
        if (equals == std::string::npos || equals == 2) {
            return refuse(
                fmt::format("definition {} is not -DNAME=VALUE", halvern_text::quote(word)));
        }
        std::string name = word.substr(2, equals - 2);
        // emplace would silently keep the first value of a repeated name, so the repeat has to be
        // caught before it.
        if (invocation.definitions.contains(name)) {
            return refuse(fmt::format("definition {} is given twice", halvern_text::quote(name)));
        }
        invocation.definitions.emplace(std::move(name), word.substr(equals + 1));
    }
    if (i >= arguments.size()) {
        return refuse("\"--\" is missing");
    }
    invocation.command.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                              arguments.end());
    if (invocation.command.empty()) {
        return refuse("the command is missing");
    }
    return invocation;
}

namespace {

namespace seatbelt = halvern_macos::seatbelt;

ExecError descriptor_refusal(std::string_view why) {
    return ExecError::arguments(
        fmt::format("malformed argument vector: {}; expected {} N [{} M] -- COMMAND [ARGUMENT]...",
                    why, seatbelt::profile_descriptor_flag, seatbelt::guard_keeper_flag));
}

// The descriptor number `text` names, 3 or above.
std::expected<int, ExecError> descriptor_number(const std::string& text) {
    int descriptor = -1;
    // from_chars stops at the first character that is no digit, so the end is compared too: "7x"
    // parses as 7 but is refused. A number too large for int sets the error, and "-1" parses but
    // falls below 3.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), descriptor);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        descriptor < 3) {
        return std::unexpected(descriptor_refusal(fmt::format(
            "{} is not a descriptor above the standard streams", halvern_text::quote(text))));
    }
    return descriptor;
}

// The words that descriptor `text` names, read whole; the descriptor is closed either way.
std::expected<std::vector<std::string>, ExecError> read_profile_words(const std::string& text) {
    const auto number = descriptor_number(text);
    if (!number) {
        return std::unexpected(number.error());
    }
    const int descriptor = *number;
    // Ownership starts before the read, so each return below closes the descriptor.
    const halvern_sys::UniqueFd owned(descriptor);
    auto content = halvern_sys::read_to_end(owned.get(), seatbelt::maximum_profile_words_bytes);
    if (!content && content.error().kind() == halvern_sys::IoErrorKind::InvalidData) {
        return std::unexpected(
            descriptor_refusal(fmt::format("the profile on descriptor {} exceeds {} bytes",
                                           descriptor, seatbelt::maximum_profile_words_bytes)));
    }
    if (!content) {
        return std::unexpected(
            descriptor_refusal(fmt::format("cannot read the profile from descriptor {}: {}",
                                           descriptor, content.error().message())));
    }
    auto words = seatbelt::decode_profile_words(*content);
    if (!words) {
        return std::unexpected(descriptor_refusal(
            fmt::format("the profile on descriptor {} does not end with a NUL byte", descriptor)));
    }
    return std::move(*words);
}

// The keeper's socket that `text` names, taken over; anything but a socket is refused, since the
// guard's group would then be handed to nobody.
std::expected<halvern_sys::UniqueFd, ExecError> take_guard_keeper(const std::string& text,
                                                                  int profile) {
    auto descriptor = descriptor_number(text);
    if (!descriptor) {
        return std::unexpected(std::move(descriptor.error()));
    }
    struct stat metadata {};
    // The profile's own number is refused first, because two owners would close the same
    // descriptor twice. Ownership is taken only after these tests, so a refused descriptor is left
    // open.
    if (*descriptor == profile || ::fstat(*descriptor, &metadata) != 0 ||
        !S_ISSOCK(metadata.st_mode)) {
        return std::unexpected(descriptor_refusal(
            fmt::format("descriptor {} is not the guard keeper's socket", *descriptor)));
    }
    halvern_sys::UniqueFd keeper(*descriptor);
    // The flag makes the socket close at the next exec, so a program started that way does not
    // inherit it.
    if (::fcntl(keeper.get(), F_SETFD, FD_CLOEXEC) != 0) {
        return std::unexpected(descriptor_refusal(
            fmt::format("descriptor {} is not the guard keeper's socket", *descriptor)));
    }
    return keeper;
}

}  // namespace

std::expected<Invocation, ExecError> read_invocation(std::span<const std::string> arguments) {
    if (arguments.empty() || arguments[0] != seatbelt::profile_descriptor_flag) {
        return parse_arguments(arguments);
    }
    // This is the index where "--" must stand: 2 after the flag and its number, 4 when the
    // keeper's flag and number come between.
    std::size_t separator = 2;
    halvern_sys::UniqueFd keeper;
    if (arguments.size() >= 4 && arguments[2] == seatbelt::guard_keeper_flag) {
        // A malformed profile number is not reported here: it becomes -1, which matches no
        // accepted keeper number, and read_profile_words refuses the same text later.
        const auto profile = descriptor_number(arguments[1]);
        auto taken = take_guard_keeper(arguments[3], profile.value_or(-1));
        if (!taken) {
            return std::unexpected(std::move(taken.error()));
        }
        keeper = std::move(*taken);
        separator = 4;
    }
    // At least three words are required, which also makes arguments[1] valid for the read below.
    // The check precedes the read, so a vector of the wrong shape leaves the profile descriptor
    // untouched.
    if (arguments.size() < separator + 1 || arguments[separator] != "--") {
        return std::unexpected(descriptor_refusal("\"--\" must follow the descriptor"));
    }
    auto words = read_profile_words(arguments[1]);
    if (!words) {
        return std::unexpected(std::move(words.error()));
    }
    // Past the profile text, a "--" of the descriptor's would end the definitions early and
    // make the vector's own "--" a word of the command.
    if (words->size() > 2 && std::find(words->begin() + 2, words->end(), "--") != words->end()) {
        return std::unexpected(descriptor_refusal("the profile's words hold \"--\""));
    }
    // The span keeps the "--" itself, which the parser needs. If the descriptor holds "-p", P and
    // "-DA=1" and the vector ends in "-- ls", the joined list is "-p P -DA=1 -- ls".
    const auto command = arguments.subspan(separator);
    words->insert(words->end(), command.begin(), command.end());
    auto invocation = parse_arguments(*words);
    // parse_arguments leaves guard_keeper empty, so the socket is attached afterwards. If parsing
    // failed, keeper closes it on return.
    if (invocation) {
        invocation->guard_keeper = std::move(keeper);
    }
    return invocation;
}

}  // namespace halvern_sandbox_exec
