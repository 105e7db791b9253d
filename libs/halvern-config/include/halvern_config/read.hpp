#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "halvern_config/model.hpp"
#include "halvern_toml/render.hpp"
#include "halvern_toml/value.hpp"

namespace halvern_config {

// The first failure of reading a document: malformed TOML or a value the schema refuses, with
// the span of the offending text.
struct DocumentError {
    std::string message;
    halvern_toml::Span span;

    // The reader's five-line rendering of the failure in `text`.
    std::string render(std::string_view text) const {
        return halvern_toml::render_error(text, span, message);
    }
};

// Parses `text` and reads its root as RawConfig; the first failure ends the reading.
std::expected<model::RawConfig, DocumentError> read_document(std::string_view text);

}  // namespace halvern_config
