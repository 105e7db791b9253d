// The per-launch helper: started by launchctl as a job of the user's domain, with the job's
// listening service socket as descriptor 3 and the job's log as standard output and error.
#include <string_view>
#include <vector>

#include "helper.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string_view> words(argv, argv + argc);
    return halvern_macos_helper::serve(words, halvern_macos_helper::arm_deadline_timer);
}
