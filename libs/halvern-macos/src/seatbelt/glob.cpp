// Translating deny globs into anchored Seatbelt regular expressions.
#include "halvern_macos/seatbelt/glob.hpp"

#include <string_view>
#include <vector>

#include "halvern_macos/filesystem/literal_glob.hpp"
#include "halvern_text/utf8.hpp"

namespace halvern_macos::seatbelt {
namespace {

// The characters that keep a glob from naming one path (a lone "]" does not).
constexpr std::string_view kWildcards = "*?[{}";

// A brace alternative begins a segment too, so the stars in "{**,a}" count as standing at a
// segment's start, while those in "a**" do not.
bool starts_segment(std::u32string_view chars, std::size_t star) {
    if (star == 0) {
        return true;
    }
    const char32_t before = chars[star - 1];
    return before == U'/' || before == U',' || before == U'{';
}

// Consumes the whole run of stars before deciding. Just a run of exactly two that fills its
// segment may cross "/"; "***", "a**" and "**b" all fall through to the single-segment form at the
// end.
void translate_stars(std::u32string_view chars, std::size_t& position, std::string& out) {
    const std::size_t first = position;
    while (position < chars.size() && chars[position] == U'*') {
        ++position;
    }
    if (position - first == 2 && starts_segment(chars, first)) {
        if (position == chars.size() || chars[position] == U',' || chars[position] == U'}') {
            out += ".*";
            return;
        }
        if (chars[position] == U'/') {
            ++position;
            out += "(.*/)?";
            return;
        }
    }
    out += "[^/]*";
}

// An inclusive range; a single character has equal bounds.
struct ClassMember {
    char32_t lower;
    char32_t upper;
};

// Returns false, leaving `position` alone, when the class is not closed.
bool translate_class(std::u32string_view chars, std::size_t& position, std::string& out) {
    std::size_t q = position + 1;
    bool negated = false;
    if (q < chars.size() && (chars[q] == U'!' || chars[q] == U'^')) {
        negated = true;
        ++q;
    }
    // A first member and a closing bracket must both still fit, so "[]" and "[!]" are not classes.
    // The check also guards the read of chars[q] below.
    if (q + 1 >= chars.size()) {
        return false;
    }
    // The first member is literal whatever it is, so "[]]" and "[-a]" hold "]" and "-".
    std::vector<ClassMember> members{{chars[q], chars[q]}};
    bool range_pending = false;
    bool closed = false;
    for (++q; q < chars.size(); ++q) {
        const char32_t c = chars[q];
        if (c == U']') {
            closed = true;
            break;
        }
        // The character after a dash becomes the upper bound of the latest member: "a-z" starts as
        // a to a and ends as a to z. The closing bracket is tested earlier, so it cannot become a
        // bound.
        if (range_pending) {
            members.back().upper = c;
            range_pending = false;
        } else if (c == U'-') {
            range_pending = true;
        } else {
            members.push_back({c, c});
        }
    }
    if (!closed) {
        return false;
    }
    // A dash just before the closing bracket had no upper bound to introduce, so "[a-]" holds "a"
    // and "-".
    if (range_pending) {
        members.push_back({U'-', U'-'});
    }
    out += '[';
    if (negated) {
        out += '^';
    }
    for (const ClassMember& member : members) {
        push_regex_class_character(out, member.lower);
        if (member.upper != member.lower) {
            out += '-';
            push_regex_class_character(out, member.upper);
        }
    }
    out += ']';
    // Here q stands on the closing bracket. The position moves only now, so that a failed attempt
    // lets the caller emit the opening bracket as a literal.
    position = q + 1;
    return true;
}

// Returns false, leaving `position` alone, when the brace is not closed.
bool translate_braces(std::u32string_view chars, std::size_t& position, std::string& out) {
    std::size_t p = position + 1;
    std::vector<std::string> alternatives;
    // Each pass translates one alternative up to its "," or "}". Nested braces are consumed by the
    // inner call, so their commas do not split this one: "{a,b*}" gives "(a|b[^/]*)".
    while (true) {
        std::string alternative;
        translate_glob_sequence(chars, p, U'}', alternative);
        // Reaching the end means that no "}" followed. The collected alternatives are dropped, and
        // the read of chars[p] below stays in range.
        if (p == chars.size()) {
            return false;
        }
        // Empty alternatives are dropped, so "{a,}" behaves as "{a}".
        if (!alternative.empty()) {
            alternatives.push_back(std::move(alternative));
        }
        const bool last = chars[p] == U'}';
        ++p;
        if (last) {
            break;
        }
    }
    // One alternative needs no group, and "{}" adds nothing at all.
    if (alternatives.size() == 1) {
        out += alternatives.front();
    } else if (alternatives.size() > 1) {
        out += '(';
        for (std::size_t i = 0; i < alternatives.size(); ++i) {
            if (i > 0) {
                out += '|';
            }
            out += alternatives[i];
        }
        out += ')';
    }
    position = p;
    return true;
}

// Decodes to whole code points, so that a class member or range bound is a character and not a
// byte of one. An invalid sequence becomes U+FFFD instead of failing.
std::u32string decode_lossy(std::string_view text) {
    std::u32string chars;
    chars.reserve(text.size());
    for (std::size_t offset = 0; offset < text.size();) {
        const halvern_text::Utf8Step step = halvern_text::decode_utf8_step(text, offset);
        chars.push_back(step.valid ? step.code_point : U'\uFFFD');
        offset += step.length;
    }
    return chars;
}

}  // namespace

// Anchors both ends, so the expression must match the whole path. With descendants, "/tmp/a"
// becomes "^/tmp/a(/.*)?$", which matches "/tmp/a" and "/tmp/a/b" but not "/tmp/ab"; a glob with a
// wildcard gets no such suffix.
std::string glob_to_seatbelt_regex_with_descendants(std::string_view glob, bool descendants) {
    const std::u32string chars = decode_lossy(glob);
    std::string out = "^";
    std::size_t position = 0;
    translate_glob_sequence(chars, position, std::nullopt, out);
    // A name written as a literal glob (a root holding "[" or "{") still names one path, and
    // covers what lies below it as the same path spelt plainly does.
    if (descendants && filesystem::find_glob_character(glob, kWildcards) == std::string::npos) {
        out += "(/.*)?";
    }
    out += '$';
    return out;
}

// Recurses with translate_braces. It stops on the terminator without consuming it, which lets the
// caller tell "," from "}". Without a terminator both are plain characters. Every other branch
// advances the position, which is what ends the loop.
void translate_glob_sequence(std::u32string_view chars, std::size_t& position,
                             std::optional<char32_t> terminator, std::string& out) {
    while (position < chars.size()) {
        const char32_t c = chars[position];
        if (terminator && (c == *terminator || (*terminator == U'}' && c == U','))) {
            return;
        }
        switch (c) {
            case U'*':
                translate_stars(chars, position, out);
                break;
            case U'?':
                out += "[^/]";
                ++position;
                break;
            case U'[':
                // An unclosed bracket stands for itself, and the characters after it are
                // translated as usual.
                if (!translate_class(chars, position, out)) {
                    out += "\\[";
                    ++position;
                }
                break;
            case U'{':
                if (!translate_braces(chars, position, out)) {
                    out += "\\{";
                    ++position;
                }
                break;
            default:
                push_regex_literal(out, c);
                ++position;
                break;
        }
    }
}

// "*" and "?" are not in the set because the glob translation handles them before its literal
// branch.
void push_regex_literal(std::string& out, char32_t c) {
    constexpr std::u32string_view kSpecial = U"$()+.[\\]^{|}";
    if (kSpecial.find(c) != std::u32string_view::npos) {
        out += '\\';
    }
    halvern_text::append_utf8(out, c);
}

// Inside brackets characters such as "." and "$" are already ordinary, so the set is smaller than
// for a literal.
void push_regex_class_character(std::string& out, char32_t c) {
    constexpr std::u32string_view kSpecial = U"[\\]^";
    if (kSpecial.find(c) != std::u32string_view::npos) {
        out += '\\';
    }
    halvern_text::append_utf8(out, c);
}

// Prepares a finished expression for the quotes of `#"..."`. Backslashes pass unchanged because
// they belong to the expression. This has to run after the translation, which would otherwise
// escape the added backslash itself.
std::string escape_regex_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '"') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

}  // namespace halvern_macos::seatbelt
