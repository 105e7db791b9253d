#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvern_toml {

// 128-bit integers are a GNU extension; `__extension__` keeps -Wpedantic quiet about them.
__extension__ typedef unsigned __int128 uint128;
__extension__ typedef __int128 int128;

// Byte offsets [start, end) into the document text.
struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
};

// An integer exactly as written: configuration values may use the whole unsigned 64-bit range
// and messages must tell 128-bit values apart, so nothing is narrowed at parse time.
struct Integer {
    uint128 magnitude = 0;
    bool negative = false;
    bool overflow = false;  // the literal does not fit 128 bits (with its sign)

    // The value in decimal, with a leading "-" when negative. Only meaningful without overflow.
    std::string decimal() const;
};

// The enumerations are one byte each, and a node small: documents hold many thousands of nodes.
enum class DateTimeKind : std::uint8_t { OffsetDateTime, LocalDateTime, LocalDate, LocalTime };

enum class ValueKind : std::uint8_t { String, Integer, Float, Boolean, DateTime, Array, Table };

// How a table or array came to exist; the parser needs it to refuse redefinitions.
enum class TableOrigin : std::uint8_t { Implicit, Header, Dotted, Inline, ArrayElement };
enum class ArrayOrigin : std::uint8_t { Static, OfTables };

struct TableEntry;

// One node of a parsed document. Every node keeps the span of the text that defines it: a value
// with its quotes or brackets, a table with its header (brackets included), an inline table with
// its braces, and an implicit table with the key segment that created it.
class Value {
  public:
    ValueKind kind = ValueKind::Table;
    Span span;

    std::string text;  // String: the decoded text; DateTime: its normalised text
    Integer integer;
    double floating = 0.0;
    bool float_overflow = false;  // a finite literal too large for a double
    bool boolean = false;
    DateTimeKind datetime_kind = DateTimeKind::LocalDate;
    std::vector<Value> array;
    std::vector<TableEntry> table;  // sorted by key, in ascending byte order

    // Bookkeeping of the parser.
    TableOrigin table_origin = TableOrigin::Header;
    ArrayOrigin array_origin = ArrayOrigin::Static;
    std::size_t section = 0;   // for TableOrigin::Dotted: the section that created the table
    std::size_t table_id = 0;  // the parser's index of this table's keys while it is built

    bool is(ValueKind k) const { return kind == k; }
    // The entry with this key, or null.
    const TableEntry* find(std::string_view key) const;
    TableEntry* find(std::string_view key);
};

struct TableEntry {
    std::string key;
    Span key_span;  // where the key was first defined
    Value value;
};

// The display of a float in messages: shortest round-trip digits in fixed notation, with ".0"
// appended when there is no decimal point; "inf", "-inf" and "NaN" for the special values.
std::string float_text(double value);

}  // namespace halvern_toml
