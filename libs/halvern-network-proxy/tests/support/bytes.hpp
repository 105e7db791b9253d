#pragma once

#include <initializer_list>
#include <string>

namespace halvern_test {

// A byte string written as numbers, for protocol transcripts.
inline std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (const int value : values) {
        text += static_cast<char>(value);
    }
    return text;
}

}  // namespace halvern_test
