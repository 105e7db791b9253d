// The A-label of an internationalised domain name label (UTS #46 ToASCII).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvern_text {

// The ASCII form in which a client sends one label of a domain name: UTS #46 ToASCII with
// non-transitional processing (so "ß" stays a letter of its own, as IDNA 2008 registers it),
// the STD3 ASCII rules, and the joiner and bidi checks. "Bücher" gives "xn--bcher-kva"; an
// ASCII label comes back lower-cased. Nothing when the text is not UTF-8, holds a dot or is
// refused by any of those rules, since such a label names nothing a client can reach.
std::optional<std::string> to_a_label(std::string_view label);

}  // namespace halvern_text
