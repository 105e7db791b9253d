// Reading the stand-in's argument vector.
#include "arguments.hpp"

#include <fmt/format.h>

#include "halvern_text/quote.hpp"

namespace halvern_sandbox_exec {

std::expected<Invocation, ExecError> parse_arguments(std::span<const std::string> arguments) {
    const auto refuse = [](std::string why) {
        return std::unexpected(ExecError::arguments(
            fmt::format("malformed argument vector: {}; expected -p PROFILE [-DNAME=VALUE]... -- "
                        "COMMAND [ARGUMENT]...",
                        why)));
    };
    if (arguments.size() < 2 || arguments[0] != "-p") {
        return refuse("the profile must come first, after -p");
    }
    Invocation invocation;
    invocation.profile = arguments[1];
    std::size_t i = 2;
    for (; i < arguments.size() && arguments[i] != "--"; ++i) {
        const std::string& word = arguments[i];
        if (!word.starts_with("-D")) {
            return refuse(fmt::format("unexpected argument {}", halvern_text::quote(word)));
        }
        const std::size_t equals = word.find('=', 2);
        if (equals == std::string::npos || equals == 2) {
            return refuse(
                fmt::format("definition {} is not -DNAME=VALUE", halvern_text::quote(word)));
        }
        std::string name = word.substr(2, equals - 2);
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

}  // namespace halvern_sandbox_exec
