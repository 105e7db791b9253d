// Parsing and matching the regular expressions of a profile.
#include "path_pattern.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "halvern_sys/try.hpp"
#include "halvern_text/quote.hpp"

namespace halvern_sandbox_exec {

namespace {

// A byte that is not part of valid UTF-8 becomes a value above every code point, so that it can
// never equal a literal character of the expression.
constexpr char32_t kInvalidByteBase = 0x110000;

// The character at `text[i]`, with `i` moved past it.
char32_t decode_next(std::string_view text, std::size_t& i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t value = 0;
    if (byte < 0x80) {
        length = 1;
        value = byte;
    } else if ((byte & 0xE0) == 0xC0) {
        length = 2;
        value = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
        length = 3;
        value = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
        length = 4;
        value = byte & 0x07;
    }
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        valid = (next & 0xC0) == 0x80;
        value = (value << 6) | (next & 0x3F);
    }
    constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && value >= kMinimum[length] && value <= 0x10FFFF &&
            !(value >= 0xD800 && value <= 0xDFFF);
    if (!valid) {
        ++i;
        return kInvalidByteBase + byte;
    }
    i += length;
    return value;
}

std::u32string decode_lossless(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        out.push_back(decode_next(text, i));
    }
    return out;
}

struct Range {
    char32_t low;
    char32_t high;
};

// What one consuming state accepts.
struct CharTest {
    enum class Type { Literal, Any, Class } type = Type::Literal;
    char32_t literal = 0;
    bool negated = false;
    std::vector<Range> ranges;

    bool accepts(char32_t c) const {
        switch (type) {
            case Type::Literal:
                return c == literal;
            case Type::Any:
                // Even a line feed: a denial must never match less than it may mean.
                return true;
            case Type::Class: {
                const bool member =
                    c < kInvalidByteBase && std::ranges::any_of(ranges, [c](const Range& range) {
                        return range.low <= c && c <= range.high;
                    });
                return member != negated;
            }
        }
        return false;
    }
};

}  // namespace

// A Thompson automaton: each state consumes one character or splits in two; simulation keeps
// the set of live states, so matching is linear in the path whatever the expression.
struct PathPattern::Program {
    struct State {
        enum class Type { Consume, Split, Match } type = Type::Match;
        CharTest test;
        int out = -1;
        int alternative = -1;
    };
    std::vector<State> states;
    int start = -1;
};

namespace {

using Program = PathPattern::Program;
using State = Program::State;

// A piece of automaton with the exits that still need a target.
struct Fragment {
    int start = -1;
    std::vector<std::pair<int, bool>> exits;  // state, and whether it is the alternative edge
};

class Compiler {
  public:
    Compiler(std::u32string_view text, Program& program) : text_(text), program_(program) {}

    std::expected<Fragment, std::string> alternatives(int depth) {
        if (depth > 8) {
            return std::unexpected("groups nest too deeply");
        }
        Fragment result = HALVERN_TRY(sequence(depth));
        while (position_ < text_.size() && text_[position_] == U'|') {
            ++position_;
            const Fragment next = HALVERN_TRY(sequence(depth));
            const int split = add_state(State{State::Type::Split, {}, result.start, next.start});
            result.start = split;
            result.exits.insert(result.exits.end(), next.exits.begin(), next.exits.end());
        }
        return result;
    }

    std::size_t position() const { return position_; }
    int add_state(State state) {
        program_.states.push_back(std::move(state));
        return static_cast<int>(program_.states.size() - 1);
    }
    void patch(const Fragment& fragment, int target) {
        for (const auto& [state, alternative] : fragment.exits) {
            (alternative ? program_.states[state].alternative : program_.states[state].out) =
                target;
        }
    }

  private:
    // Concatenated items up to "|", ")" or the closing "$".
    std::expected<Fragment, std::string> sequence(int depth) {
        // An empty sequence is one split state whose both edges lead on.
        Fragment result;
        bool empty = true;
        while (position_ < text_.size()) {
            const char32_t c = text_[position_];
            if (c == U'|' || c == U')' || (c == U'$' && position_ + 1 == text_.size())) {
                break;
            }
            Fragment item = HALVERN_TRY(this->item(depth));
            if (empty) {
                result = std::move(item);
                empty = false;
            } else {
                patch(result, item.start);
                result.exits = std::move(item.exits);
            }
        }
        if (empty) {
            const int split = add_state(State{State::Type::Split, {}, -1, -1});
            result.start = split;
            result.exits = {{split, false}, {split, true}};
        }
        return result;
    }

    std::expected<Fragment, std::string> item(int depth) {
        const char32_t c = text_[position_];
        if (c == U'(') {
            ++position_;
            Fragment inner = HALVERN_TRY(alternatives(depth + 1));
            if (position_ >= text_.size() || text_[position_] != U')') {
                return std::unexpected("a group is not closed");
            }
            ++position_;
            if (position_ < text_.size() && text_[position_] == U'?') {
                ++position_;
                const int split = add_state(State{State::Type::Split, {}, inner.start, -1});
                inner.start = split;
                inner.exits.emplace_back(split, true);
            }
            return inner;
        }
        CharTest test;
        bool repeatable = true;
        if (c == U'.') {
            test.type = CharTest::Type::Any;
            ++position_;
        } else if (c == U'[') {
            test = HALVERN_TRY(character_class());
        } else if (c == U'\\') {
            if (position_ + 1 >= text_.size() ||
                std::u32string_view(U"$()+.[\\]^{|}").find(text_[position_ + 1]) ==
                    std::u32string_view::npos) {
                return std::unexpected("an escape is not one the generator writes");
            }
            test.literal = text_[position_ + 1];
            position_ += 2;
            repeatable = false;
        } else if (std::u32string_view(U"$)*+?]^{|}").find(c) != std::u32string_view::npos) {
            return std::unexpected("an operator stands where a character is expected");
        } else {
            test.literal = c;
            ++position_;
            repeatable = false;
        }
        const int consume = add_state(State{State::Type::Consume, std::move(test), -1, -1});
        if (position_ < text_.size() && text_[position_] == U'*') {
            if (!repeatable) {
                return std::unexpected("a repeated literal is not a form the generator writes");
            }
            ++position_;
            const int split = add_state(State{State::Type::Split, {}, consume, -1});
            program_.states[consume].out = split;
            return Fragment{split, {{split, true}}};
        }
        return Fragment{consume, {{consume, false}}};
    }

    std::expected<char32_t, std::string> class_member() {
        if (position_ >= text_.size()) {
            return std::unexpected("a character class is not closed");
        }
        const char32_t c = text_[position_];
        if (c == U'\\') {
            if (position_ + 1 >= text_.size() ||
                std::u32string_view(U"[\\]^").find(text_[position_ + 1]) ==
                    std::u32string_view::npos) {
                return std::unexpected("a class escape is not one the generator writes");
            }
            position_ += 2;
            return text_[position_ - 1];
        }
        if (c == U'[') {
            return std::unexpected("a class holds an unescaped \"[\"");
        }
        ++position_;
        return c;
    }

    std::expected<CharTest, std::string> character_class() {
        CharTest test;
        test.type = CharTest::Type::Class;
        ++position_;
        if (position_ < text_.size() && text_[position_] == U'^') {
            test.negated = true;
            ++position_;
        }
        while (true) {
            if (position_ >= text_.size()) {
                return std::unexpected("a character class is not closed");
            }
            if (text_[position_] == U']') {
                ++position_;
                break;
            }
            const char32_t low = HALVERN_TRY(class_member());
            char32_t high = low;
            if (position_ + 1 < text_.size() && text_[position_] == U'-' &&
                text_[position_ + 1] != U']') {
                ++position_;
                const char32_t upper = HALVERN_TRY(class_member());
                if (upper < low) {
                    return std::unexpected("a class range runs backwards");
                }
                high = upper;
            }
            test.ranges.push_back(Range{low, high});
        }
        if (test.ranges.empty()) {
            return std::unexpected("a character class is empty");
        }
        return test;
    }

    std::u32string_view text_;
    Program& program_;
    std::size_t position_ = 0;
};

// The member of the class that opens at `open` when it holds one character and nothing else
// (as `[\[]` or `[*]`, the way a name holding a glob character is written), with `end` set past
// it: such a class is that character, as literal as an escaped one.
std::optional<char32_t> sole_member(std::u32string_view text, std::size_t open, std::size_t& end) {
    std::size_t i = open + 1;
    if (i >= text.size() || text[i] == U'^' || text[i] == U']') {
        return std::nullopt;
    }
    char32_t member = text[i];
    if (member == U'\\') {
        if (++i >= text.size()) {
            return std::nullopt;
        }
        member = text[i];
    }
    if (++i >= text.size() || text[i] != U']') {
        return std::nullopt;
    }
    end = i + 1;
    return member;
}

std::string static_directory(std::u32string_view body) {
    std::string prefix;
    for (std::size_t i = 0; i < body.size(); ++i) {
        char32_t c = body[i];
        std::size_t end = 0;
        if (c == U'\\' && i + 1 < body.size()) {
            c = body[++i];
        } else if (const auto member = c == U'[' ? sole_member(body, i, end) : std::nullopt) {
            c = *member;
            i = end - 1;
        } else if (std::u32string_view(U".[(|$*?").find(c) != std::u32string_view::npos) {
            break;
        }
        if (c >= 0x80) {
            break;  // only ASCII is kept: the prefix is a place to start looking, never a match
        }
        prefix.push_back(static_cast<char>(c));
    }
    const std::size_t slash = prefix.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        return "/";
    }
    return prefix.substr(0, slash);
}

// Whether the class that opens at `open` in `text` can match "/"; `end` is set past it.
bool class_takes_slash(std::u32string_view text, std::size_t open, std::size_t& end) {
    std::size_t i = open + 1;
    const bool negated = i < text.size() && text[i] == U'^';
    if (negated) {
        ++i;
    }
    const auto member = [&](std::size_t& at) {
        if (text[at] == U'\\' && at + 1 < text.size()) {
            ++at;
        }
        return text[at++];
    };
    bool names_slash = false;
    bool first = true;
    while (i < text.size() && (first || text[i] != U']')) {
        first = false;
        const char32_t lower = member(i);
        char32_t upper = lower;
        if (i + 1 < text.size() && text[i] == U'-' && text[i + 1] != U']') {
            ++i;
            upper = member(i);
        }
        names_slash = names_slash || (lower <= U'/' && U'/' <= upper);
    }
    end = i + 1;
    return i >= text.size() || names_slash != negated;  // unclosed: the parser refuses it
}

// The generator's `DIR/**/NAME` with a NAME that cannot match "/": fixed text, then any depth,
// then a last part in which no character can be "/".
bool by_last_name(std::u32string_view body) {
    constexpr std::u32string_view kAnyDepth = U"/(.*/)?";
    std::size_t i = 0;
    while (i < body.size() && !body.substr(i).starts_with(kAnyDepth)) {
        if (body[i] == U'\\') {
            i += 2;
            continue;
        }
        if (std::size_t end = 0; body[i] == U'[' && sole_member(body, i, end)) {
            i = end;
            continue;
        }
        if (std::u32string_view(U".[(|$*?)").find(body[i]) != std::u32string_view::npos) {
            return false;
        }
        ++i;
    }
    if (i >= body.size()) {
        return false;
    }
    const std::u32string_view last = body.substr(i + kAnyDepth.size());
    for (std::size_t j = 0; j < last.size();) {
        const char32_t c = last[j];
        if (c == U'\\') {
            if (j + 1 < last.size() && last[j + 1] == U'/') {
                return false;
            }
            j += 2;
        } else if (c == U'[') {
            if (class_takes_slash(last, j, j)) {
                return false;
            }
        } else if (c == U'.' || c == U'/') {
            return false;
        } else {
            ++j;
        }
    }
    return true;
}

}  // namespace

namespace {

std::pair<std::string, std::vector<int>> literal_start(const Program& program);

}  // namespace

std::expected<PathPattern, ExecError> PathPattern::parse(std::string_view expression) {
    const auto refuse = [expression](std::string_view why) {
        return std::unexpected(ExecError::profile(fmt::format(
            "unsupported regular expression {}: {}", halvern_text::quote(expression), why)));
    };
    const std::u32string text = decode_lossless(expression);
    if (std::ranges::any_of(text, [](char32_t c) { return c >= kInvalidByteBase; })) {
        return refuse("it is not UTF-8");
    }
    if (text.size() < 2 || text.front() != U'^' || text.back() != U'$') {
        return refuse("it is not anchored at both ends");
    }
    auto program = std::make_shared<Program>();
    const std::u32string_view body = std::u32string_view(text).substr(1);
    Compiler compiler(body, *program);
    auto fragment = compiler.alternatives(0);
    if (!fragment) {
        return refuse(fragment.error());
    }
    if (compiler.position() + 1 != body.size()) {
        return refuse("it holds text after its end");
    }
    const int match = compiler.add_state(State{State::Type::Match, {}, -1, -1});
    compiler.patch(*fragment, match);
    program->start = fragment->start;

    PathPattern pattern;
    pattern.expression_ = std::string(expression);
    pattern.directory_ = static_directory(body.substr(0, body.size() - 1));
    pattern.by_last_name_ = by_last_name(body.substr(0, body.size() - 1));
    pattern.program_ = std::move(program);
    std::tie(pattern.literal_start_, pattern.after_literal_start_) =
        literal_start(*pattern.program_);
    return pattern;
}

namespace {

// What reading a path needs besides the states it ends in, kept by each thread from one read to
// the next: every supervised call and every guarded open judges names with these, and sets made
// afresh for each would cost allocations each time.
struct ReadingSpace {
    std::vector<int> next;
    std::vector<int> stack;
    // The generation in which each state was last added; a state is in the set being made only
    // when its mark is the current generation, which only grows, so no mark is ever cleared.
    std::vector<std::size_t> seen;
    std::size_t generation = 0;
};

thread_local ReadingSpace reading_space;

// Adds `first` and everything reachable from it without consuming to `set`, each once a
// generation.
void add_closure(const Program& program, ReadingSpace& space, std::vector<int>& set, int first) {
    space.stack.assign(1, first);
    while (!space.stack.empty()) {
        const int state = space.stack.back();
        space.stack.pop_back();
        if (state < 0 || space.seen[static_cast<std::size_t>(state)] == space.generation) {
            continue;
        }
        space.seen[static_cast<std::size_t>(state)] = space.generation;
        const State& s = program.states[static_cast<std::size_t>(state)];
        if (s.type == State::Type::Split) {
            space.stack.push_back(s.alternative);
            space.stack.push_back(s.out);
        } else {
            set.push_back(state);
        }
    }
}

// The space made ready for `program`, with a generation no mark holds yet.
ReadingSpace& space_for(const Program& program) {
    ReadingSpace& space = reading_space;
    if (space.seen.size() < program.states.size()) {
        space.seen.resize(program.states.size(), SIZE_MAX);
        // Room for every state at once. The sets trade buffers with the callers' own, so a set
        // may still grow in a thread's first reads, until each buffer has held the largest.
        space.next.reserve(program.states.size());
        space.stack.reserve(program.states.size());
    }
    ++space.generation;
    return space;
}

// Reads `path` on from the states in `current`, which then holds the states after it (none once
// it can no longer match), each once, in no fixed order.
void read_on(const Program& program, std::string_view path, std::vector<int>& current) {
    ReadingSpace& space = space_for(program);
    for (std::size_t i = 0; i < path.size() && !current.empty();) {
        const char32_t c = decode_next(path, i);
        ++space.generation;
        space.next.clear();
        for (const int state : current) {
            const State& s = program.states[static_cast<std::size_t>(state)];
            if (s.type == State::Type::Consume && s.test.accepts(c)) {
                add_closure(program, space, space.next, s.out);
            }
        }
        std::swap(current, space.next);
    }
}

// The states the automaton stands in after reading `path` from its start, or from the states
// `from` when given (none once it can no longer match), each once, in order: a Thompson
// automaton's state set after a prefix decides alone which continuations it accepts.
std::vector<int> states_after(const Program& program, std::string_view path,
                              const std::vector<int>* from = nullptr) {
    std::vector<int> current;
    current.reserve(program.states.size());
    if (from != nullptr) {
        current = *from;
    } else {
        add_closure(program, space_for(program), current, program.start);
    }
    read_on(program, path, current);
    std::ranges::sort(current);
    return current;
}

// "PATH/", the text every name below the directory `path` starts with.
std::string below(std::string_view path) {
    std::string prefix(path);
    if (!prefix.ends_with('/')) {
        prefix += '/';
    }
    return prefix;
}

// The text the automaton takes one character at a time from its start (see PathPattern), and
// the states it stands in after it.
std::pair<std::string, std::vector<int>> literal_start(const Program& program) {
    std::string text;
    std::vector<int> states = states_after(program, "");
    while (states.size() == 1) {
        const State& only = program.states[static_cast<std::size_t>(states.front())];
        if (only.type != State::Type::Consume || only.test.type != CharTest::Type::Literal ||
            only.test.literal >= 0x80) {
            break;
        }
        const char next = static_cast<char>(only.test.literal);
        text.push_back(next);
        states = states_after(program, std::string_view(&next, 1), &states);
    }
    return {std::move(text), std::move(states)};
}

}  // namespace

bool PathPattern::matches(std::string_view path) const {
    if (!path.starts_with(literal_start_)) {
        return false;  // the automaton could not read past that character
    }
    // The thread's own set, so that a match allocates nothing once the thread has read a path.
    thread_local std::vector<int> states;
    states = after_literal_start_;
    read_on(*program_, path.substr(literal_start_.size()), states);
    return std::ranges::any_of(states, [&](int state) {
        return program_->states[static_cast<std::size_t>(state)].type == State::Type::Match;
    });
}

bool PathPattern::keeps_matches_below(std::string_view from, std::string_view to) const {
    // A name below is "from/" and a non-empty rest. The rest is accepted from a state set
    // exactly when some state of the set accepts it, so a set that holds every consuming state
    // of the other accepts every rest the other does. Decoding starts afresh at the "/", which
    // no multi-byte character can hold, so the rest reads the same after either prefix.
    const auto states_below = [this](std::string_view directory) {
        const std::string prefix = below(directory);
        return std::string_view(prefix).starts_with(literal_start_)
                   ? states_after(*program_, std::string_view(prefix).substr(literal_start_.size()),
                                  &after_literal_start_)
                   : states_after(*program_, prefix);
    };
    const std::vector<int> source = states_below(from);
    const std::vector<int> destination = states_below(to);
    return std::ranges::all_of(source, [&](int state) {
        return program_->states[static_cast<std::size_t>(state)].type != State::Type::Consume ||
               std::ranges::binary_search(destination, state);
    });
}

}  // namespace halvern_sandbox_exec
