// A stand-in for the Seatbelt executable in tests: it accepts exactly the command line a launch
// builds (-p PROFILE, one -DNAME=VALUE word per definition, --, PROGRAM ARGS...), applies
// nothing, and executes the program in its place. Anything else ends it with status 126 and the
// reason on standard error; a program that cannot be executed ends it with 127.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

int refuse(std::string_view reason) {
    constexpr std::string_view prefix = "seatbelt double: ";
    [[maybe_unused]] auto written = ::write(2, prefix.data(), prefix.size());
    written = ::write(2, reason.data(), reason.size());
    written = ::write(2, "\n", 1);
    return 126;
}

bool is_definition(std::string_view word) {
    if (!word.starts_with("-D")) {
        return false;
    }
    const std::string_view definition = word.substr(2);
    const std::size_t equals = definition.find('=');
    if (equals == 0 || equals == std::string_view::npos) {
        return false;
    }
    for (char c : definition.substr(0, equals)) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || std::string_view(argv[1]) != "-p") {
        return refuse("expected -p PROFILE first");
    }
    if (std::string_view(argv[2]).empty()) {
        return refuse("the profile is empty");
    }
    int next = 3;
    while (next < argc && std::string_view(argv[next]) != "--") {
        if (!is_definition(argv[next])) {
            return refuse("expected -DNAME=VALUE or --");
        }
        ++next;
    }
    if (next >= argc) {
        return refuse("missing --");
    }
    ++next;
    if (next >= argc) {
        return refuse("missing the program after --");
    }
    ::execvp(argv[next], argv + next);
    const char* failure = std::strerror(errno);
    refuse(failure);
    return 127;
}
