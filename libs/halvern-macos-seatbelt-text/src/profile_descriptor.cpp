// Writing and reading the words the Seatbelt stand-in receives through its profile descriptor.
#include "halvern_macos/seatbelt/profile_descriptor.hpp"

namespace halvern_macos::seatbelt {

// The words "-p" and "x" take 2 + 1 and 1 + 1, five bytes; an empty word is a lone NUL.
std::string encode_profile_words(std::span<const std::string> words) {
    std::size_t size = 0;
    for (const auto& word : words) {
        size += word.size() + 1;
    }
    std::string text;
    text.reserve(size);
    for (const auto& word : words) {
        text += word;
        text.push_back('\0');
    }
    return text;
}

std::optional<std::vector<std::string>> decode_profile_words(std::string_view text) {
    // Empty text is valid: it encodes no words.
    if (!text.empty() && !text.ends_with('\0')) {
        return std::nullopt;
    }
    std::vector<std::string> words;
    while (!text.empty()) {
        // Never npos: the last byte is a NUL and each round cuts just past one.
        const std::size_t end = text.find('\0');
        words.emplace_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return words;
}

}  // namespace halvern_macos::seatbelt
