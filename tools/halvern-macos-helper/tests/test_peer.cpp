// A client of a helper for its tests, in a process of its own:
//   hello LABEL    sends Hello and prints "reply" or the request's error
//   launch HOLD PROGRAM ARGS...
//                  reads the label as a line on standard input, sends Hello and a Launch of the
//                  program; with HOLD "hold" starts a child that keeps the connection open after
//                  this process ends (with "alone" the connection ends with this process), prints
//                  "running PID CHILD" (CHILD 0 when alone), then waits for standard input to
//                  close
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "halvern_macos/process/protocol/decoder.hpp"
#include "halvern_macos/process/protocol/encoder.hpp"
#include "halvern_platform/xpc_connection.hpp"
#include "halvern_sys/io.hpp"

namespace {

namespace protocol = halvern_macos::process::protocol;
using halvern_platform::xpc::Connection;
using halvern_platform::xpc::Dictionary;

Dictionary message(protocol::Request request) {
    Dictionary dictionary;
    dictionary.set_u64("version", 1);
    dictionary.set_data("payload", protocol::encode(std::move(request)).value());
    return dictionary;
}

int hello(const std::string& label) {
    auto connection = Connection::client(label);
    const auto reply = connection.request(message(protocol::Hello{}));
    std::printf("%s\n", reply ? "reply" : reply.error().message().c_str());
    return 0;
}

int launch(bool hold, std::vector<std::string> command) {
    char line[256];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
        return 1;
    }
    std::string label(line);
    if (label.ends_with('\n')) {
        label.pop_back();
    }
    auto connection = Connection::client(label);
    if (!connection.request(message(protocol::Hello{}))) {
        return 1;
    }
    const std::string program = command.front();
    command.erase(command.begin());
    protocol::Launch record{program, std::move(command), "/", {}, std::nullopt};
    Dictionary request = message(std::move(record));
    halvern_sys::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    for (const char* key : {"stdin", "stdout", "stderr"}) {
        if (!request.set_fd(key, null.get())) {
            return 1;
        }
    }
    request.set_u64("has-reservation", 0);
    auto reply = connection.request(std::move(request));
    if (!reply) {
        return 1;
    }
    const auto response = protocol::decode(*reply->dictionary.get_data("payload"));
    if (!response || !std::holds_alternative<protocol::Running>(*response)) {
        return 1;
    }
    // The child holds a copy of the connection, so that the helper sees this process end while
    // the connection stays open.
    const pid_t holder = hold ? ::fork() : 0;
    if (hold && holder == 0) {
        ::sleep(60);  // the test ends it sooner; never left behind for long
        ::_exit(0);
    }
    std::printf("running %u %d\n", std::get<protocol::Running>(*response).pid, holder);
    std::fflush(stdout);
    (void)halvern_sys::read_to_end(STDIN_FILENO);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "hello" && argc == 3) {
        return hello(argv[2]);
    }
    const std::string_view hold = argc > 2 ? argv[2] : "";
    if (mode == "launch" && argc > 3 && (hold == "hold" || hold == "alone")) {
        return launch(hold == "hold", std::vector<std::string>(argv + 3, argv + argc));
    }
    std::fputs(
        "usage: halvern-macos-helper-test-peer hello LABEL | launch hold|alone PROGRAM ...\n",
        stderr);
    return 2;
}
