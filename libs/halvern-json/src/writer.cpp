/*
 * Writes JSON to a sink piece by piece, without building the document in memory. Each value first
 * passes through before_value, which adds the comma and line break it needs, and then sends its
 * text through emit, the one place that touches the sink. A stack with one entry per open
 * container records whether it is an object and how many items it has so far. In an object, key()
 * does the separating instead, and a flag tells the next value to add nothing.
 */
#include "halvern_json/writer.hpp"

#include <cassert>
#include <charconv>
#include <halvern_sys/kind_text.hpp>

namespace halvern_json {

namespace {

constexpr auto kWriteTexts = std::to_array<halvern_sys::KindText<WriteError::Kind>>({
    {WriteError::Kind::SinkRefused, "SinkRefused", "the output sink refused a write"},
});
static_assert(halvern_sys::well_formed(kWriteTexts));

}  // namespace

std::string WriteError::message() const {
    return halvern_sys::render(kWriteTexts, kind_);
}

// After a refusal this does nothing, while the other methods go on keeping their state. Callers
// can therefore write a whole document and check status() once at the end. Empty pieces never
// reach the sink.
void Writer::emit(std::string_view bytes) {
    if (failed_ || bytes.empty()) {
        return;
    }
    if (!sink_.write(bytes)) {
        failed_ = true;
    }
}

void Writer::newline_and_indent(std::size_t depth) {
    // Indentation is written in slices of one constant so that deep nesting needs no allocation.
    static constexpr std::string_view spaces = "                                ";
    emit("\n");
    // Two spaces per level: depth 3 needs 6 and takes one slice, while an indent longer than the
    // constant takes several.
    std::size_t remaining = depth * 2;
    while (remaining > 0) {
        const std::size_t chunk = remaining < spaces.size() ? remaining : spaces.size();
        emit(spaces.substr(0, chunk));
        remaining -= chunk;
    }
}

// Separators and line breaks belong to the element that follows them, so an empty container
// is written without any and stays "{}" or "[]".
void Writer::before_value() {
    // key() has already written the comma, the line break and the indent and counted the member,
    // so the value follows directly.
    if (awaiting_value_) {
        awaiting_value_ = false;
        return;
    }
    // A value at the top level has no container to separate it from, so nothing is written before
    // it.
    if (levels_.empty()) {
        return;
    }
    Level& level = levels_.back();
    assert(!level.object && "a value inside an object needs a key first");
    // The count still excludes the new element here: in [1,2] it is 0 before the 1, so no comma is
    // written, and 1 before the 2.
    if (level.count > 0) {
        emit(",");
    }
    ++level.count;
    if (layout_ == Layout::Pretty) {
        newline_and_indent(levels_.size());
    }
}

void Writer::key(std::string_view name) {
    assert(!levels_.empty() && levels_.back().object && !awaiting_value_);
    Level& level = levels_.back();
    if (level.count > 0) {
        emit(",");
    }
    ++level.count;
    if (layout_ == Layout::Pretty) {
        newline_and_indent(levels_.size());
    }
    emit("\"");
    emit_escaped(name);
    emit(layout_ == Layout::Pretty ? "\": " : "\":");
    // Lets the next value skip its separator; until that value is written, another key or an end
    // trips an assertion.
    awaiting_value_ = true;
}

void Writer::begin(char bracket, bool object) {
    // Must run before the new level is pushed, since the container counts as an element of its
    // parent and is separated and indented there.
    before_value();
    emit(std::string_view(&bracket, 1));
    levels_.push_back(Level{object, 0});
}

// `object` is only checked by the assertion: a release build without assertions ignores it.
void Writer::end(char bracket, [[maybe_unused]] bool object) {
    assert(!levels_.empty() && levels_.back().object == object && !awaiting_value_);
    const bool had_members = levels_.back().count > 0;
    // Popped before the indent is written, so that the closing bracket lines up with the line that
    // opened the container. For an outermost object the size is then 0, and "}" starts its line.
    levels_.pop_back();
    if (had_members && layout_ == Layout::Pretty) {
        newline_and_indent(levels_.size());
    }
    emit(std::string_view(&bracket, 1));
}

void Writer::begin_object() {
    begin('{', true);
}
void Writer::end_object() {
    end('}', true);
}
void Writer::begin_array() {
    begin('[', false);
}
void Writer::end_array() {
    end(']', false);
}

void Writer::string(std::string_view bytes) {
    before_value();
    emit("\"");
    emit_escaped(bytes);
    emit("\"");
}

// Copies stretches without escapes in one piece and breaks them only where a byte needs an escape.
void Writer::emit_escaped(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t run_start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Unsigned, so that bytes from 0x80 up pass the >= 0x20 test below and are copied; as
        // negative chars they would be taken for control characters.
        const auto byte = static_cast<unsigned char>(bytes[i]);
        std::string_view escape;
        char unicode_escape[6];
        switch (byte) {
            case '"':
                escape = "\\\"";
                break;
            case '\\':
                escape = "\\\\";
                break;
            case '\b':
                escape = "\\b";
                break;
            case '\t':
                escape = "\\t";
                break;
            case '\n':
                escape = "\\n";
                break;
            case '\f':
                escape = "\\f";
                break;
            case '\r':
                escape = "\\r";
                break;
            default:
                if (byte >= 0x20) {
                    // Continues the for loop, leaving the byte in the current run.
                    continue;
                }
                unicode_escape[0] = '\\';
                unicode_escape[1] = 'u';
                unicode_escape[2] = '0';
                unicode_escape[3] = '0';
                unicode_escape[4] = hex[byte >> 4];
                unicode_escape[5] = hex[byte & 0xF];
                escape = std::string_view(unicode_escape, sizeof unicode_escape);
        }
        // The pending run goes out before the escape to keep the order. For two escapes in a row
        // it is empty, and emit drops it.
        emit(bytes.substr(run_start, i - run_start));
        emit(escape);
        run_start = i + 1;
    }
    emit(bytes.substr(run_start));
}

void Writer::unsigned_integer(std::uint64_t value) {
    before_value();
    // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error
    // code needs no check.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    emit(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

void Writer::signed_integer(std::int64_t value) {
    before_value();
    // The longest case is the minimum value, with 19 digits and a minus sign.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    emit(std::string_view(digits, static_cast<std::size_t>(result.ptr - digits)));
}

void Writer::boolean(bool value) {
    before_value();
    emit(value ? "true" : "false");
}

void Writer::null() {
    before_value();
    emit("null");
}

// The failure flag is never cleared, so once a write was refused this keeps reporting it for the
// life of the Writer.
std::expected<void, WriteError> Writer::status() const {
    if (failed_) {
        return std::unexpected(WriteError(WriteError::Kind::SinkRefused));
    }
    return {};
}

}  // namespace halvern_json
