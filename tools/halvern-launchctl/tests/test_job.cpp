// A job for the launcher's tests. It writes how it was started to standard output (the job's
// log): its pid, its open descriptors, its file-creation mask, its blocked and ignored signals.
// Then, by mode:
//   serve   answer every request: "reply:" + its payload, and "pong" into its "file" descriptor
//   tree    start a child and a double-forked grandchild in a new session, then serve
//   silent  read one request and never answer
//   die     read one request and exit without answering
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "halvern_platform/xpc_service.hpp"

namespace {

using halvern_platform::xpc::Dictionary;
using halvern_platform::xpc::ServiceConnection;
using halvern_text::Deadline;
using halvern_text::Duration;

void report_start() {
    std::string fds;
    if (DIR* directory = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(directory)) {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && std::stoi(name) != ::dirfd(directory)) {
                fds += " " + name;
            }
        }
        ::closedir(directory);
    }
    std::printf("pid %d\nfds%s\n", ::getpid(), fds.c_str());
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status)) {
            const std::string_view text(line);
            if (text.starts_with("Umask:") || text.starts_with("SigBlk:") ||
                text.starts_with("SigIgn:")) {
                std::fputs(line, stdout);
            }
        }
        std::fclose(status);
    }
    std::fflush(stdout);
}

[[noreturn]] void sleep_for_ever() {
    for (;;) {
        ::pause();
    }
}

void start_tree() {
    if (::fork() == 0) {
        sleep_for_ever();
    }
    if (::fork() == 0) {
        ::setsid();
        if (::fork() != 0) {
            ::_exit(0);
        }
        sleep_for_ever();
    }
}

}  // namespace

int main(int argc, char** argv) {
    report_start();
    const std::string_view mode = argc > 1 ? argv[1] : "serve";
    if (mode == "tree") {
        start_tree();
    }
    auto connection = ServiceConnection::accept_from(3);
    if (!connection) {
        std::fprintf(stderr, "accept: %s\n", connection.error().message().c_str());
        return 1;
    }
    for (;;) {
        auto request = connection->receive(Deadline::never());
        if (!request) {
            return 0;
        }
        if (mode == "silent") {
            sleep_for_ever();
        }
        if (mode == "die") {
            std::_Exit(0);
        }
        if (const int file = request->dictionary.get_fd("file"); file >= 0) {
            (void)!::write(file, "pong", 4);
        }
        const std::string* payload = request->dictionary.get_data("payload");
        Dictionary reply;
        reply.set_data("payload", "reply:" + (payload ? *payload : std::string()));
        if (!connection->reply(request->request_id, reply,
                               Deadline::after(Duration::from_secs(10)))) {
            return 1;
        }
    }
}
