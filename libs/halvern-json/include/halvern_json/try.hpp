#pragma once

#include <expected>
#include <utility>

// Record readers chain many fallible reads; this unwraps one into `target`, or returns its error
// from the enclosing function (which must return a std::expected with a compatible error).
#define HALVERN_JSON_TRY(target, expression)                        \
    auto target##_result = (expression);                            \
    if (!target##_result) {                                         \
        return std::unexpected(std::move(target##_result.error())); \
    }                                                               \
    auto target = std::move(*target##_result)
