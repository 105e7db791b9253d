#pragma once

// The message of the lower layer's error that an error of this library wraps.

#include <string>
#include <type_traits>
#include <variant>

namespace halvern_macos {

// The message of the error `inner` holds; empty when it holds none.
template <class... Errors>
std::string inner_message(const std::variant<std::monostate, Errors...>& inner) {
    return std::visit(
        []<class Error>(const Error& error) -> std::string {
            if constexpr (std::is_same_v<Error, std::monostate>) {
                return {};
            } else {
                return error.message();
            }
        },
        inner);
}

}  // namespace halvern_macos
