// Where a command's program is looked for: the files tried in order, as execvp tries them.
#include "program_search.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using halvern_macos_helper::search_program;

// Each test hands search_program a program name, an argument vector and an environment, and
// compares its answer with literal lists. files_of keeps just the path of each candidate, in order
// and with repeats, so one comparison checks both the choice of files and their sequence. The
// argument vector for scripts and the error for an empty name are left out of that view and have
// tests of their own.
std::vector<std::string> files_of(const halvern_macos_helper::ProgramSearch& search) {
    std::vector<std::string> files;
    for (const auto& candidate : search.candidates) {
        files.push_back(candidate.file);
    }
    return files;
}

TEST(ProgramSearch, TriesTheFilesExecvpWouldTry) {
    // 5000 characters exceed PATH_MAX, which is 4096 on Linux, before the slash and the program
    // name are even added.
    const std::string long_entry(5000, 'd');
    const struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> environment;
        std::vector<std::string> files;
    } cases[] = {
        {"each PATH entry in order",
         "sleep",
         {"A=1", "PATH=/usr/bin:/bin"},
         {"/usr/bin/sleep", "/bin/sleep"}},
        {"empty entries are the current directory",
         "tool",
         {"PATH=:/bin:"},
         {"tool", "/bin/tool", "tool"}},
        {"the first PATH counts", "tool", {"PATH=/first", "PATH=/second"}, {"/first/tool"}},
        {"a name like PATH is no PATH",
         "tool",
         {"PATHS=/elsewhere"},
         {"/bin/tool", "/usr/bin/tool"}},
        {"no PATH at all", "tool", {}, {"/bin/tool", "/usr/bin/tool"}},
        {"a name with a slash is never looked up", "./tool", {"PATH=/bin"}, {"./tool"}},
        {"an absolute name is itself", "/usr/bin/env", {"PATH=/bin"}, {"/usr/bin/env"}},
        // Passed over as too long, and the scan then meets an empty entry.
        {"an entry longer than PATH_MAX",
         "tool",
         {"PATH=/bin:" + long_entry + ":/sbin"},
         {"/bin/tool", "tool", "/sbin/tool"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char name[] = "program";
        char* const argv[] = {name, nullptr};
        // argv[0] is "program" in each case, a name no case looks for, so an expected path such as
        // /usr/bin/sleep can come only from c.program.
        const auto search = search_program(c.program, argv, c.environment);
        EXPECT_EQ(files_of(search), c.files);
        EXPECT_EQ(search.error_without_candidates, 0);
    }
}

TEST(ProgramSearch, ScriptsRunUnderTheShellWithTheCommandsArguments) {
    char name[] = "tool", first[] = "one", second[] = "two";
    const struct Case {
        std::vector<char*> argv;
        std::vector<std::string> script;
    } cases[] = {
        {{name, first, second, nullptr}, {"/bin/sh", "/bin/tool", "one", "two"}},
        {{name, nullptr}, {"/bin/sh", "/bin/tool"}},
        {{nullptr}, {"/bin/sh", "/bin/tool"}},
    };
    for (const auto& c : cases) {
        const auto search = search_program("tool", c.argv, std::vector<std::string>{"PATH=/bin"});
        ASSERT_EQ(search.candidates.size(), 1U);
        const auto& script = search.candidates[0].script_argv;
        // An assertion that ends the test is needed here: back() and end() - 1 are undefined on an
        // empty vector.
        ASSERT_FALSE(script.empty());
        EXPECT_EQ(script.back(), nullptr);
        // The range stops before the closing null, from which no std::string can be built. The
        // comparison is by text: for {"tool", "one", "two"} the found path /bin/tool replaces
        // argv[0] and the other arguments follow it, while an argv holding only the null still
        // yields the shell and the path.
        EXPECT_EQ(std::vector<std::string>(script.begin(), script.end() - 1), c.script);
    }
}

TEST(ProgramSearch, AnEmptyNameTriesNothing) {
    char* const argv[] = {nullptr};
    const auto search = search_program("", argv, std::vector<std::string>{"PATH=/bin"});
    EXPECT_TRUE(search.candidates.empty());
    EXPECT_EQ(search.error_without_candidates, ENOENT);
}

}  // namespace
