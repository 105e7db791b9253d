/*
 * Builds comparable keys from path text under either POSIX or Windows rules, chosen by a flag and
 * not by the platform the program runs on. POSIX text is split at "/" with its case kept. Windows
 * text first has its separators and its verbatim or device prefix reduced to a plain spelling,
 * then is split and lower-cased. The flag is kept with the key and seeds its hash. The tests for
 * absolute paths and for ".." work on the raw text and need no key.
 */
#include "halvern_path/platform_key.hpp"

#include <optional>

#include "halvern_path/hash.hpp"
#include "halvern_text/unicode.hpp"

namespace halvern_path {

namespace {

using Kind = PlatformComponentKey::Kind;

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Exactly two characters are required, so "C:" is a drive while "C:x" becomes an ordinary name.
bool is_drive_piece(std::string_view piece) {
    return piece.size() == 2 && is_ascii_letter(piece[0]) && piece[1] == ':';
}

// Only `text` is folded, so `lower_prefix` must already be in lower case.
bool starts_with_ascii_ci(std::string_view text, std::string_view lower_prefix) {
    if (text.size() < lower_prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
        if (ascii_lower(text[i]) != lower_prefix[i]) {
            return false;
        }
    }
    return true;
}

// Windows names compare by their full Unicode lower-case form (root locale). Configuration text
// is UTF-8; should a piece not be, only its ASCII letters can be lower-cased safely.
std::string windows_lower(std::string_view piece) {
    if (std::optional<std::string> lowered = halvern_text::to_lower(piece)) {
        return *std::move(lowered);
    }
    std::string out(piece);
    for (char& c : out) {
        c = ascii_lower(c);
    }
    return out;
}

// Empty pieces are visited too: "a//b" gives "a", "" and "b", and an empty text gives one empty
// piece. The end of the text counts as a separator and is tested first, so text[i] is not read
// there.
template <typename Visit>
void for_each_piece(std::string_view text, bool windows, Visit visit) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '/' || (windows && text[i] == '\\')) {
            visit(text.substr(start, i - start));
            start = i + 1;
        }
    }
}

std::vector<PlatformComponentKey> posix_components(std::string_view text) {
    std::vector<PlatformComponentKey> out;
    if (!text.empty() && text.front() == '/') {
        out.push_back({Kind::Root, {}});
    }
    for_each_piece(text, false, [&](std::string_view piece) {
        if (piece.empty() || piece == ".") {
            return;
        }
        if (piece == "..") {
            out.push_back({Kind::ParentDir, {}});
        } else {
            out.push_back({Kind::Name, std::string(piece)});
        }
    });
    return out;
}

std::vector<PlatformComponentKey> windows_components(std::string_view original) {
    std::string text(original);
    for (char& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    // Verbatim and device prefixes name the same places as the plain spellings.
    if (starts_with_ascii_ci(text, "//?/unc/") || starts_with_ascii_ci(text, "//./unc/")) {
        // Both prefixes are 8 characters long: "//?/UNC/server/share" becomes "//server/share" and
        // then takes the network branch below.
        text.replace(0, 8, "//");
    } else if (text.starts_with("//?/") || text.starts_with("//./")) {
        // "//?/C:/x" becomes "C:/x", so the drive test below sees the drive as the first piece.
        text.erase(0, 4);
    }

    // The pieces are views into `text`, which must not be changed from here on.
    std::vector<std::string_view> pieces;
    for_each_piece(text, false, [&](std::string_view piece) { pieces.push_back(piece); });

    std::vector<PlatformComponentKey> out;
    std::size_t first = 0;
    bool has_prefix = false;
    // front() is valid even for empty text, because for_each_piece visits at least one piece.
    if (is_drive_piece(pieces.front())) {
        out.push_back({Kind::Prefix, std::string{ascii_lower(pieces.front()[0]), ':'}});
        has_prefix = true;
        // "C:/x" gets a Root after its prefix and a bare "C:" does not, which keeps the two apart.
        if (text.size() > 2 && text[2] == '/') {
            out.push_back({Kind::Root, {}});
        }
        first = 1;
    } else if (text.starts_with("//")) {
        // Here Root comes before the prefix, the reverse of the drive order. A single leading
        // separator adds no Root at all, so "/x" and "x" give the same components.
        out.push_back({Kind::Root, {}});
        out.push_back({Kind::Prefix, "unc"});
        has_prefix = true;
    }
    for (std::size_t i = first; i < pieces.size(); ++i) {
        const std::string_view piece = pieces[i];
        // After a prefix, a later piece that looks like a drive is dropped: "C:/x/C:" yields the
        // prefix, the root and "x".
        if (piece.empty() || piece == "." || (has_prefix && is_drive_piece(piece))) {
            continue;
        }
        if (piece == "..") {
            out.push_back({Kind::ParentDir, {}});
        } else {
            out.push_back({Kind::Name, windows_lower(piece)});
        }
    }
    return out;
}

}  // namespace

bool is_absolute_text(std::string_view text, bool windows) {
    if (!windows) {
        return !text.empty() && text.front() == '/';
    }
    if (text.size() < 2) {
        return false;
    }
    if (text.starts_with("\\\\") || text.starts_with("//")) {
        return true;
    }
    // A drive counts as absolute only with a separator after it, so "C:" and "C:x" do not.
    return text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' &&
           (text[2] == '\\' || text[2] == '/');
}

bool contains_parent_traversal_text(std::string_view text, bool windows) {
    bool found = false;
    // Visiting does not stop at a hit, so `found` is carried along to keep an earlier one.
    for_each_piece(text, windows, [&](std::string_view piece) { found = found || piece == ".."; });
    return found;
}

PlatformPathKey::PlatformPathKey(std::string_view text, bool windows)
    : windows_(windows), components_(windows ? windows_components(text) : posix_components(text)) {}

std::size_t hash_value(const PlatformPathKey& key) {
    // The flag picks the seed because keys with equal components can still differ in it, as "a"
    // does under the two rules.
    std::size_t seed = key.windows() ? 1 : 0;
    for (const PlatformComponentKey& c : key.components()) {
        hash_combine(seed, static_cast<std::size_t>(c.kind));
        hash_combine(seed, std::hash<std::string>{}(c.text));
    }
    return seed;
}

}  // namespace halvern_path
