#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "halvern_json/sink.hpp"

namespace halvern_json {

enum class Layout {
    // No white space at all: the canonical form that digests are taken over.
    Compact,
    // Two spaces per level, one member or element per line, ": " after keys, "{}" and "[]" for
    // empty containers, no line break after the last closing bracket.
    Pretty,
};

class WriteError {
  public:
    enum class Kind {
        // The sink refused a write (a size-limited buffer was full).
        SinkRefused,
    };

    explicit WriteError(Kind kind) : kind_(kind) {}
    Kind kind() const { return kind_; }
    std::string message() const;

  private:
    Kind kind_;
};

// A streaming emitter: values go to the sink as they are produced, in the order the caller
// writes them, so member order is exactly the caller's. Strings are written byte for byte with
// only the escapes JSON requires (" \ \b \t \n \f \r, other bytes below 0x20 as \u00xx);
// "/", 0x7F and all other bytes, valid UTF-8 or not, are copied unchanged.
//
// After the first refused write nothing more is written and status() reports the failure.
// Misuse (a value in an object without a key, unbalanced ends) is a programming error and
// trips an assertion.
class Writer {
  public:
    Writer(Sink& sink, Layout layout) : sink_(sink), layout_(layout) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);

    void string(std::string_view bytes);
    void unsigned_integer(std::uint64_t value);
    void signed_integer(std::int64_t value);
    void boolean(bool value);
    void null();

    // Success, or the first failure.
    std::expected<void, WriteError> status() const;

  private:
    struct Level {
        bool object;
        std::size_t count;
    };

    void before_value();
    void begin(char bracket, bool object);
    void end(char bracket, bool object);
    void newline_and_indent(std::size_t depth);
    void emit(std::string_view bytes);
    void emit_escaped(std::string_view bytes);

    Sink& sink_;
    Layout layout_;
    std::vector<Level> levels_;
    bool awaiting_value_ = false;  // a key was written, its value not yet
    bool failed_ = false;
};

}  // namespace halvern_json
