#pragma once

// Where the binding keeps only an internal error's display text: the wrap that passes an error
// up by its message alone (HALVERN_TRY(expression, message_of)).

namespace halvern_python {

inline constexpr auto message_of = [](const auto& error) { return error.message(); };

}  // namespace halvern_python
