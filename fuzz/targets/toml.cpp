// The TOML reader, and the rendering of every error it reports.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "halvern_toml/parse.hpp"
#include "halvern_toml/render.hpp"

// Parses the input as TOML and, when that fails, runs the error's span back over the same text
// through both rendering and locating.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto document = halvern_toml::parse(text);
    if (!document) {
        const auto& error = document.error();
        (void)halvern_toml::render_error(text, error.span, error.message);
        (void)halvern_toml::locate(text, error.span);
    }
    // Refused text also returns 0, since the driver exits with this value when reading standard
    // input.
    return 0;
}
