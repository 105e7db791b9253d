#include <gtest/gtest.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>

#include "halvern_toml/parse.hpp"

namespace {

double thread_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The processor time of the fastest of a few parses: time spent waiting for the processor
// does not count, and the minimum is the least disturbed by other work on the machine.
double fastest_parse(const std::string& document) {
    double best = 1e9;
    for (int round = 0; round < 4; ++round) {
        const double start = thread_seconds();
        const auto result = halvern_toml::parse(document);
        if (round > 0)
            best = std::min(best, thread_seconds() - start);
        EXPECT_TRUE(result) << (result ? "" : result.error().message);
    }
    return best;
}

// Keys are written in descending order so that every new key sorts before all the others: the
// worst order for a table kept sorted while it is built.
std::string key(std::size_t i, std::size_t count) {
    return "k" + std::to_string(count - i + 1000000);
}

// A table's cost grows with its number of keys in proportion, or close to it, whatever form
// builds it: a document ten times larger takes about ten times as long, not a hundred.
TEST(TomlScale, TablesGrowLinearlyInTheirKeys) {
    // The allocator hands large blocks back to the system when they are freed, so every parse
    // of the large document would pay page faults that the small one never does. What is
    // measured here is the parser's own growth: freed memory stays with the process, and a
    // first parse of each document warms it up.
    mallopt(M_MMAP_THRESHOLD, 512 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    struct Case {
        const char* form;
        std::function<std::string(std::size_t)> document;
    };
    const Case cases[] = {
        {"root keys",
         [](std::size_t n) {
             std::string text;
             for (std::size_t i = 0; i < n; ++i)
                 text += key(i, n) + " = 1\n";
             return text;
         }},
        {"dotted keys",
         [](std::size_t n) {
             std::string text = "[t]\n";
             for (std::size_t i = 0; i < n; ++i)
                 text += "d." + key(i, n) + " = 'x'\n";
             return text;
         }},
        {"headers",
         [](std::size_t n) {
             std::string text;
             for (std::size_t i = 0; i < n; ++i)
                 text += "[t." + key(i, n) + "]\n";
             return text;
         }},
        {"inline table",
         [](std::size_t n) {
             std::string text = "t = {";
             for (std::size_t i = 0; i < n; ++i)
                 text += (i == 0 ? " " : ", ") + key(i, n) + " = true";
             return text + " }\n";
         }},
    };
    for (const auto& c : cases) {
        const auto small = fastest_parse(c.document(10'000));
        const auto large = fastest_parse(c.document(100'000));
        // Linear is 10 and n log n about 13, and a large table's cache misses add to that; a
        // sorted insert per key is past 100.
        EXPECT_LT(large / small, 50.0)
            << c.form << ": " << small << " s for 10,000 keys, " << large << " s for 100,000";
    }
}

}  // namespace
