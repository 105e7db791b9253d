#pragma once

#include <string>
#include <string_view>

namespace halvern_text {

// The quoted form used wherever a message shows a value as {:?}: the text between double quotes
// with \" \\ \t \r \n \0 escaped, other C0/C1 controls and U+007F as \u{hex} (lower-case,
// unpadded), and every byte that is not part of valid UTF-8 as \xHH (upper-case). Nothing else
// is escaped, so the output is unambiguous and still readable.
std::string quote(std::string_view bytes);

// Appends the quoted form to `out` (no allocation of an intermediate string).
void append_quote(std::string& out, std::string_view bytes);

}  // namespace halvern_text
