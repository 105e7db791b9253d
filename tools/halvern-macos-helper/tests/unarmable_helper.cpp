// The helper whose every deadline fails to arm, as when no descriptor is left for the timer.
#include <cerrno>
#include <string_view>
#include <vector>

#include "helper.hpp"

namespace {

std::expected<halvern_sys::UniqueFd, int> no_timer(const halvern_text::Duration&) {
    return std::unexpected(EMFILE);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> words(argv, argv + argc);
    return halvern_macos_helper::serve(words, no_timer);
}
