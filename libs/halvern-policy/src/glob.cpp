/*
 * Compiles a glob into a small program of instructions and runs that program over the bytes of a
 * text. GlobMatcher::compile hands the glob to a ProgramBuilder, which gives back either the
 * finished program or a GlobError, whose text is rendered from one table. matches() then tracks
 * the set of instructions reachable after each byte instead of trying one path and backing up. A
 * match covers the whole text, and both "?" and "*" accept "/" like any other byte.
 */
#include "halvern_policy/glob.hpp"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "halvern_sys/kind_text.hpp"
#include "halvern_sys/try.hpp"
#include "halvern_text/utf8.hpp"

namespace halvern_policy::glob {

namespace {

using ErrorKind = GlobError::Kind;

// Single braces mark the fields that reason() fills in, so a brace meant as text is doubled here.
constexpr auto kTexts = std::to_array<halvern_sys::KindText<ErrorKind>>({
    {ErrorKind::InvalidRange, "InvalidRange", "invalid range; '{start}' > '{end}'"},
    {ErrorKind::UnclosedClass, "UnclosedClass", "unclosed character class; missing ']'"},
    {ErrorKind::NestedAlternates, "NestedAlternates", "nested alternate groups are not allowed"},
    {ErrorKind::UnopenedAlternates, "UnopenedAlternates",
     "unopened alternate group; missing '{{' (maybe escape '}}' with '[}}]'?)"},
    {ErrorKind::UnclosedAlternates, "UnclosedAlternates",
     "unclosed alternate group; missing '}}' (maybe escape '{{' with '[{{]'?)"},
    {ErrorKind::DanglingEscape, "DanglingEscape", "dangling '\\'"},
});
static_assert(halvern_sys::well_formed(kTexts, {"start", "end"}));

}  // namespace

// Both fields are passed for each kind, though only the InvalidRange text uses them; the other
// kinds carry zeros.
std::string GlobError::reason() const {
    using halvern_sys::field;
    return halvern_sys::render(
        kTexts, kind_, field("start", halvern_text::encode_utf8(std::u32string(1, range_start_))),
        field("end", halvern_text::encode_utf8(std::u32string(1, range_end_))));
}

std::string GlobError::message() const {
    return fmt::format("error parsing glob '{}': {}", glob_, reason());
}

namespace {

using Bytes = std::bitset<256>;

// Setting bit 0x20 folds upper case onto lower case, so one range test covers both: 'A' (0x41)
// becomes 0x61, while '[' (0x5B) becomes 0x7B, just past 'z'.
bool is_ascii_letter(unsigned char b) {
    return (b | 0x20) >= 'a' && (b | 0x20) <= 'z';
}

// One character of the glob: a code point when the bytes are UTF-8, otherwise the one byte's
// value, so that a glob that is not UTF-8 still compiles to literal bytes.
struct Character {
    char32_t code_point;
    std::size_t length;
};

// The returned length is at least what the class parser needs to move on: a byte that does not
// decode counts as one character of length 1. The offset must lie inside the text.
Character character_at(std::string_view text, std::size_t offset) {
    const halvern_text::Utf8Step step = halvern_text::decode_utf8_step(text, offset);
    if (step.valid) {
        return {step.code_point, step.length};
    }
    return {static_cast<unsigned char>(text[offset]), 1};
}

}  // namespace

// Parses a glob in one left-to-right pass and emits the program as it goes, so the first error
// in reading order is the one reported.
class ProgramBuilder {
  public:
    using Instruction = GlobMatcher::Instruction;
    using Op = GlobMatcher::Op;

    ProgramBuilder(std::string_view glob, GlobOptions options) : glob_(glob), options_(options) {}

    // Consumes the glob and moves the program out, so a builder serves for one call. The branches
    // either advance `i` themselves and continue, or fall through to the single increment at the
    // end of the loop.
    std::expected<std::vector<Instruction>, GlobError> build() {
        std::size_t i = 0;
        while (i < glob_.size()) {
            const char c = glob_[i];
            // The escape is tested before the switch, so "\*" becomes a literal star. With the
            // option off, a backslash reaches the default case and is a literal itself.
            if (options_.backslash_escapes && c == '\\') {
                if (i + 1 == glob_.size()) {
                    return fail(GlobError::Kind::DanglingEscape);
                }
                // Only one byte is taken after the backslash. If it begins a longer UTF-8
                // sequence, the remaining bytes follow as literals on the next turns, which
                // matches the same text.
                emit_literal(static_cast<unsigned char>(glob_[i + 1]));
                i += 2;
                continue;
            }
            switch (c) {
                case '?':
                    emit_consume(Bytes().set());
                    break;
                case '*':
                    emit_star();
                    break;
                case '[': {
                    // The class parser swallows everything up to the closing bracket, so commas
                    // and braces inside a class never touch the group state: "{[,],b}" has two
                    // alternatives.
                    i = HALVERN_TRY(parse_class(i + 1));
                    continue;
                }
                case '{':
                    if (in_group_) {
                        return fail(GlobError::Kind::NestedAlternates);
                    }
                    open_group();
                    break;
                case '}':
                    if (!in_group_) {
                        return fail(GlobError::Kind::UnopenedAlternates);
                    }
                    close_group();
                    break;
                case ',':
                    if (in_group_) {
                        end_alternative();
                    } else {
                        emit_literal(static_cast<unsigned char>(c));
                    }
                    break;
                default:
                    emit_literal(static_cast<unsigned char>(c));
                    break;
            }
            ++i;
        }
        if (in_group_) {
            return fail(GlobError::Kind::UnclosedAlternates);
        }
        // Match is the last instruction, so the pc + 1 that a Star or Consume leads to is a valid
        // index.
        program_.push_back({Op::Match, {}, {}});
        return std::move(program_);
    }

  private:
    // The error gets its own copy of the glob, since the builder only holds a view of it.
    std::unexpected<GlobError> fail(GlobError::Kind kind, char32_t start = 0, char32_t end = 0) {
        return std::unexpected(GlobError(kind, std::string(glob_), start, end));
    }

    void emit_consume(const Bytes& bytes) {
        program_.push_back({Op::Consume, bytes, {}});
        last_is_star_ = false;
    }

    void emit_literal(unsigned char b) {
        Bytes bytes;
        bytes.set(b);
        // Flipping bit 0x20 adds the other case of the letter, so 'a' also accepts 'A'. The letter
        // test keeps other bytes, such as '[' and '{', from being paired.
        if (options_.ascii_case_insensitive && is_ascii_letter(b)) {
            bytes.set(b ^ 0x20);
        }
        emit_consume(bytes);
    }

    // A run of stars matches what one star matches, so it becomes one instruction.
    void emit_star() {
        if (!last_is_star_) {
            program_.push_back({Op::Star, {}, {}});
            last_is_star_ = true;
        }
    }

    // Reserves the Split before its targets are known; close_group() fills them in. For "a{b,c}d"
    // the program is 0 Consume a, 1 Split, 2 Consume b, 3 Jump, 4 Consume c, 5 Jump, 6 Consume d,
    // 7 Match, with the Split leading to 2 and 4 and both Jumps to 6.
    void open_group() {
        in_group_ = true;
        group_split_ = program_.size();
        program_.push_back({Op::Split, {}, {}});
        alternative_start_ = program_.size();
        alternative_starts_.clear();
        pending_jumps_.clear();
        // A star before the group must not absorb one that opens an alternative: in "*{*,a}" the
        // first alternative would otherwise emit nothing and be dropped.
        last_is_star_ = false;
    }

    // An empty alternative is dropped: "a{,b}" matches only "ab".
    void end_alternative() {
        if (program_.size() > alternative_start_) {
            alternative_starts_.push_back(static_cast<std::uint32_t>(alternative_start_));
            // The Jump's target is the end of the group, which is unknown until the closing brace,
            // so its position is kept for patching.
            pending_jumps_.push_back(program_.size());
            program_.push_back({Op::Jump, {}, {}});
        }
        alternative_start_ = program_.size();
        last_is_star_ = false;
    }

    void close_group() {
        // The last alternative has no comma after it, so it is finished here, before `after` is
        // taken; its Jump has to lie inside the group.
        end_alternative();
        const auto after = static_cast<std::uint32_t>(program_.size());
        for (const std::size_t jump : pending_jumps_) {
            program_[jump].targets = {after};
        }
        // A group without alternatives adds nothing to the glob.
        program_[group_split_].targets =
            alternative_starts_.empty() ? std::vector<std::uint32_t>{after} : alternative_starts_;
        in_group_ = false;
    }

    // Parses the class whose members start at `pos` (just after "["); returns the offset after
    // its closing "]".
    std::expected<std::size_t, GlobError> parse_class(std::size_t pos) {
        bool negated = false;
        if (pos < glob_.size() && (glob_[pos] == '!' || glob_[pos] == '^')) {
            negated = true;
            ++pos;
        }
        // Inclusive bounds; a single member is stored as a range from itself to itself.
        std::vector<std::pair<char32_t, char32_t>> ranges;
        // The first member is taken literally even when it is "]" or "-", so "[]a]" matches "]" or
        // "a". A leading "!" or "^" does not count as the first member.
        bool first = true;
        bool range_pending = false;  // a "-" follows the last member
        while (true) {
            if (pos >= glob_.size()) {
                return fail(GlobError::Kind::UnclosedClass);
            }
            bool escaped = false;
            if (options_.backslash_escapes && glob_[pos] == '\\') {
                if (pos + 1 == glob_.size()) {
                    return fail(GlobError::Kind::DanglingEscape);
                }
                escaped = true;
                ++pos;
            }
            const Character ch = character_at(glob_, pos);
            pos += ch.length;
            // This test comes before the range handling, so a "]" closes the class even after a
            // "-": "[a-]" holds "a" and "-". An escaped "]" is an ordinary member.
            if (!escaped && !first && ch.code_point == U']') {
                break;
            }
            // A "-" that arrives while a range is pending is the range's end instead, as in
            // "[+--]", which runs from "+" to "-". Pending is set only after a first member, so
            // `ranges` is not empty when its last entry is read.
            if (!escaped && !first && ch.code_point == U'-' && !range_pending) {
                range_pending = true;
            } else if (range_pending) {
                // The range runs from the start of the last member, so "[a-c-e]" is "[a-e]".
                auto& last = ranges.back();
                if (last.first > ch.code_point) {
                    return fail(GlobError::Kind::InvalidRange, last.first, ch.code_point);
                }
                last.second = ch.code_point;
                range_pending = false;
            } else {
                ranges.emplace_back(ch.code_point, ch.code_point);
            }
            first = false;
        }
        if (range_pending) {
            ranges.emplace_back(U'-', U'-');  // a trailing "-" is a member
        }
        emit_consume(class_bytes(ranges, negated));
        return pos;
    }

    // A class matches one byte: a byte is a member when its value lies in one of the ranges.
    Bytes class_bytes(const std::vector<std::pair<char32_t, char32_t>>& ranges,
                      bool negated) const {
        Bytes bytes;
        for (unsigned b = 0; b < 256; ++b) {
            for (const auto& [low, high] : ranges) {
                if (low <= b && b <= high) {
                    bytes.set(b);
                }
            }
        }
        // Case folding comes before negation, so a case-insensitive "[!a]" refuses both "a" and
        // "A"; the other way round, each case would let the other back in.
        if (options_.ascii_case_insensitive) {
            for (unsigned b = 0; b < 256; ++b) {
                if (bytes.test(b) && is_ascii_letter(static_cast<unsigned char>(b))) {
                    bytes.set(b ^ 0x20);
                }
            }
        }
        return negated ? ~bytes : bytes;
    }

    // A view of the caller's glob, which has to outlive the builder.
    std::string_view glob_;
    GlobOptions options_;
    std::vector<Instruction> program_;
    // True only while the last instruction emitted is a Star in the same sequence, so that a
    // second one can be skipped.
    bool last_is_star_ = false;
    bool in_group_ = false;
    // Index of the open group's Split. This and the three fields below have meaning only while a
    // group is open, and one set is enough because groups do not nest.
    std::size_t group_split_ = 0;
    // Where the current alternative begins; if the program has not grown past it, the alternative
    // is empty.
    std::size_t alternative_start_ = 0;
    std::vector<std::uint32_t> alternative_starts_;
    std::vector<std::size_t> pending_jumps_;
};

std::expected<GlobMatcher, GlobError> GlobMatcher::compile(std::string_view glob,
                                                           GlobOptions options) {
    auto program = HALVERN_TRY(ProgramBuilder(glob, options).build());
    GlobMatcher matcher;
    matcher.glob_ = std::string(glob);
    matcher.program_ = std::move(program);
    return matcher;
}

bool GlobMatcher::matches(std::string_view text) const {
    constexpr std::size_t kUnseen = std::numeric_limits<std::size_t>::max();
    // `seen[pc]` holds the step at which pc last joined a state list, so each instruction is
    // visited at most once per byte: this bounds the work by pattern size times text length.
    std::vector<std::size_t> seen(program_.size(), kUnseen);
    std::vector<std::uint32_t> current;
    std::vector<std::uint32_t> next;
    std::vector<std::uint32_t> pending;

    // Adds an instruction to a state list together with all that can be reached from it without
    // taking a byte. Split and Jump are only passed through, so the lists hold nothing but Star,
    // Consume and Match. An explicit stack replaces recursion.
    auto add = [&](std::vector<std::uint32_t>& list, std::uint32_t start, std::size_t step) {
        pending.push_back(start);
        while (!pending.empty()) {
            const std::uint32_t pc = pending.back();
            pending.pop_back();
            if (seen[pc] == step) {
                continue;
            }
            seen[pc] = step;
            const Instruction& instruction = program_[pc];
            switch (instruction.op) {
                case Op::Split:
                case Op::Jump:
                    for (auto it = instruction.targets.rbegin(); it != instruction.targets.rend();
                         ++it) {
                        pending.push_back(*it);
                    }
                    break;
                case Op::Star:
                    list.push_back(pc);
                    // A star may match nothing, so what follows it is reachable at once.
                    pending.push_back(pc + 1);
                    break;
                case Op::Consume:
                case Op::Match:
                    list.push_back(pc);
                    break;
            }
        }
    };

    // Step 0 is the state before any byte; byte k leads to step k + 1. The distinct numbers let
    // both lists share `seen` without clearing it.
    add(current, 0, 0);
    for (std::size_t k = 0; k < text.size(); ++k) {
        const auto byte = static_cast<unsigned char>(text[k]);
        next.clear();
        for (const std::uint32_t pc : current) {
            const Instruction& instruction = program_[pc];
            // A Star takes the byte and stays where it is, and add() also brings in its successor
            // again. A Match in the list has no move, so reaching it before the text ends counts
            // for nothing: "ab" does not match "abc".
            if (instruction.op == Op::Star) {
                add(next, pc, k + 1);
            } else if (instruction.op == Op::Consume && instruction.bytes.test(byte)) {
                add(next, pc + 1, k + 1);
            }
        }
        // With no state left, no later byte can bring a match.
        if (next.empty()) {
            return false;
        }
        std::swap(current, next);
    }
    for (const std::uint32_t pc : current) {
        if (program_[pc].op == Op::Match) {
            return true;
        }
    }
    return false;
}

}  // namespace halvern_policy::glob
