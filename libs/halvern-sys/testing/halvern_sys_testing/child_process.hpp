#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "halvern_sys/io.hpp"
#include "halvern_sys/spawn.hpp"

namespace halvern_sys::testing {

// Runs `body` in a forked child and returns the text it returned. For tests of calls that change
// what the whole process keeps (signal dispositions, user ids, limits): the test process keeps
// its own. A child that could not start or did not exit normally gives a text in brackets that
// says so. The test process must be single-threaded, as a test's usually is.
inline std::string text_from_child(const std::function<std::string()>& body) {
    auto pipe = make_pipe();
    if (!pipe) {
        return "[no pipe: " + pipe.error().message() + "]";
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return "[no child: " + IoError::last_os_error().message() + "]";
    }
    if (child == 0) {
        pipe->read.reset();
        const std::string text = body();
        ::_exit(write_all(pipe->write.get(), text) ? 0 : 1);
    }
    pipe->write.reset();
    auto text = read_to_end(pipe->read.get());
    const auto status = wait_for_child(child);
    if (!status || !*status) {
        return "[the child was not waited for]";
    }
    if (!WIFEXITED(**status) || WEXITSTATUS(**status) != 0) {
        return "[the child ended with wait status " + std::to_string(**status) + "]";
    }
    return text ? *text : "[unreadable: " + text.error().message() + "]";
}

}  // namespace halvern_sys::testing
