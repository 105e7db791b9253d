// The per-launch helper: started by launchctl as a job of the user's domain, with the job's
// listening service socket as descriptor 3 and the job's log as standard output and error.
#include <unistd.h>

#include <string_view>
#include <vector>

#include "arguments.hpp"
#include "helper.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string_view> words(argv, argv + argc);
    auto arguments = halvern_macos_helper::parse_arguments(words, ::geteuid());
    if (!arguments) {
        halvern_macos_helper::log_line(arguments.error());
        return 2;
    }
    auto helper = halvern_macos_helper::Helper::prepare(std::move(*arguments));
    if (!helper) {
        halvern_macos_helper::log_line(helper.error());
        return 1;
    }
    return helper->run();
}
