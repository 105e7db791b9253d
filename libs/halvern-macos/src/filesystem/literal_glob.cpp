// Names written into glob text so that they match only themselves.
#include "halvern_macos/filesystem/literal_glob.hpp"

namespace halvern_macos::filesystem {

namespace {

// The length of the one-member class of a glob character at `position`, or 0. Only these
// classes are read as names: the negation marks `!` and `^` never stand alone in one, and a
// class of any other character is the pattern's own.
std::size_t literal_class_at(std::string_view glob, std::size_t position) {
    if (position + 2 < glob.size() && glob[position] == '[' && glob[position + 2] == ']' &&
        kGlobCharacters.find(glob[position + 1]) != std::string_view::npos) {
        return 3;
    }
    return 0;
}

}  // namespace

std::string literal_glob(std::string_view path) {
    std::string glob;
    glob.reserve(path.size());
    for (const char c : path) {
        if (kGlobCharacters.find(c) != std::string_view::npos) {
            glob += '[';
            glob += c;
            glob += ']';
        } else {
            glob += c;
        }
    }
    return glob;
}

std::size_t find_glob_character(std::string_view glob, std::string_view characters) {
    for (std::size_t i = 0; i < glob.size();) {
        if (const std::size_t length = literal_class_at(glob, i); length > 0) {
            i += length;
            continue;
        }
        if (characters.find(glob[i]) != std::string_view::npos) {
            return i;
        }
        ++i;
    }
    return std::string_view::npos;
}

std::string literal_path(std::string_view glob) {
    std::string path;
    path.reserve(glob.size());
    for (std::size_t i = 0; i < glob.size();) {
        if (literal_class_at(glob, i) > 0) {
            path += glob[i + 1];
            i += 3;
            continue;
        }
        path += glob[i];
        ++i;
    }
    return path;
}

}  // namespace halvern_macos::filesystem
