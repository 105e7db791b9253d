#pragma once

#include <bitset>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace halvern_policy::glob {

// The one glob engine of the policy model, shared by path-component globs and domain globs; the
// two differ only in these options.
struct GlobOptions {
    // "\x" stands for a literal x (also inside a class); a trailing "\" is an error.
    bool backslash_escapes = false;
    // ASCII letters match either case, in literals and classes alike.
    bool ascii_case_insensitive = false;

    // Path components: backslash is an ordinary character, matching is case-sensitive.
    static constexpr GlobOptions paths() { return {}; }
    // Domain names: backslash escapes, ASCII case is ignored.
    static constexpr GlobOptions domains() { return {true, true}; }
};

// Why a glob did not compile. message() is "error parsing glob '<glob>': <reason>".
class GlobError {
  public:
    enum class Kind {
        InvalidRange,
        UnclosedClass,
        NestedAlternates,
        UnopenedAlternates,
        UnclosedAlternates,
        DanglingEscape,
    };

    GlobError(Kind kind, std::string glob, char32_t range_start = 0, char32_t range_end = 0)
        : kind_(kind), glob_(std::move(glob)), range_start_(range_start), range_end_(range_end) {}

    Kind kind() const { return kind_; }
    const std::string& glob() const { return glob_; }
    // The two ends of an InvalidRange, as written.
    char32_t range_start() const { return range_start_; }
    char32_t range_end() const { return range_end_; }

    std::string reason() const;
    std::string message() const;

    bool operator==(const GlobError&) const = default;

  private:
    Kind kind_;
    std::string glob_;
    char32_t range_start_;
    char32_t range_end_;
};

// A compiled glob over bytes: literal bytes; "?" and a class match exactly one byte; "*" (and any
// run of stars) matches any run of bytes; "{a,b}" matches one alternative (groups do not nest,
// empty alternatives are dropped). Nothing here knows about "/": callers split paths into
// components first.
//
// Matching simulates all positions of the pattern at once, so its time is at most the pattern
// size times the text length, whatever the pattern. A matcher is immutable once compiled: copies
// are independent and any number of threads may call matches() on one matcher at the same time.
class GlobMatcher {
  public:
    static std::expected<GlobMatcher, GlobError> compile(std::string_view glob,
                                                         GlobOptions options);

    bool matches(std::string_view text) const;

    const std::string& glob() const { return glob_; }

  private:
    enum class Op : std::uint8_t { Consume, Star, Split, Jump, Match };

    // Consume takes one byte in `bytes` and moves on; Star takes any byte and stays, or moves on
    // without one; Split and Jump move on without a byte, to `targets`.
    struct Instruction {
        Op op;
        std::bitset<256> bytes;
        std::vector<std::uint32_t> targets;
    };

    friend class ProgramBuilder;

    GlobMatcher() = default;

    std::string glob_;
    std::vector<Instruction> program_;
};

}  // namespace halvern_policy::glob
