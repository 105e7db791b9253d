#pragma once

// Probe scripts: one confined Python runs many small actions and prints, for each, "OK" or the
// symbolic errno of its failure, which the test compares with what the profile says.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "confined_run.hpp"

namespace halvern_sandbox_exec::generated {

using Results = std::map<std::string, std::string>;

// The Python helpers every probe script starts with: each case prints its name and "OK" or
// the symbolic errno of its failure.
inline constexpr const char* kProbePrelude = R"py(
import ctypes, errno, fcntl, os, socket, sys, termios
libc = ctypes.CDLL(None, use_errno=True)
def attempt(action):
    try:
        action()
    except OSError as error:
        return errno.errorcode.get(error.errno, str(error.errno))
    return "OK"
def call(result):
    if result == -1:
        number = ctypes.get_errno()
        raise OSError(number, os.strerror(number))
def write(path):
    with open(path, "w") as f:
        f.write("x")
def read(path):
    with open(path) as f:
        f.read()
def connect(family, kind, host, port):
    s = socket.socket(family, kind)
    try:
        s.settimeout(10)
        s.connect((host, port))
        if kind == socket.SOCK_DGRAM:
            s.send(b"x")
            s.recv(1)
    finally:
        s.close()
def bind_tcp():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("127.0.0.1", 0))
    finally:
        s.close()
def plant_symlink(target, link):
    os.symlink(target, link)
    read(link)
def terminal_ioctl(request):
    fd = os.open("/dev/ptmx", os.O_RDWR | os.O_NOCTTY)
    try:
        fcntl.ioctl(fd, request, bytes(8))
    finally:
        os.close(fd)
def reads_from_threads(denied, allowed, threads=16, rounds=200):
    # Reads of a denied and an allowed file in turn from many threads at once: each must get
    # its own answer, refused or let through, however the guard shares them out.
    import threading
    wrong = []
    def reader():
        for _ in range(rounds):
            for path, expected in ((denied, "EPERM"), (allowed, "OK")):
                outcome = attempt(lambda: read(path))
                if outcome != expected:
                    wrong.append(path + ": " + outcome)
    workers = [threading.Thread(target=reader) for _ in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    if wrong:
        raise OSError(errno.EIO, wrong[0])
def connect_abstract(name):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect("\0" + name)
    finally:
        s.close()
)py";

struct Probe {
    std::string name;
    std::string action;    // a Python expression
    std::string expected;  // "OK" or an errno name
};

// A Python string literal of `text`.
inline std::string python_text(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// The lines that run `probes` and print their answers, after the prelude and what follows it.
inline std::string probe_lines(const std::vector<Probe>& probes) {
    std::string lines;
    for (const Probe& probe : probes) {
        lines += fmt::format("print(\"{}\", attempt(lambda: {}), flush=True)\n", probe.name,
                             probe.action);
    }
    return lines;
}

inline std::string probe_script(const std::vector<Probe>& probes) {
    return kProbePrelude + probe_lines(probes);
}

inline Results parse_results(const std::string& out) {
    Results results;
    std::istringstream lines(out);
    std::string name;
    std::string result;
    while (lines >> name >> result) {
        results[name] = result;
    }
    return results;
}

// Checks the answer to each of `probes` that a confined run printed.
inline void expect_answers(const ConfinedRun& run, const std::vector<Probe>& probes) {
    ASSERT_TRUE(run.exited_with(0)) << run.status << " " << run.err;
    const Results results = parse_results(run.out);
    for (const Probe& probe : probes) {
        const auto found = results.find(probe.name);
        ASSERT_NE(found, results.end()) << probe.name << "\n" << run.out << run.err;
        EXPECT_EQ(found->second, probe.expected) << probe.name << ": " << probe.action;
    }
}

// Runs every probe in one confined Python, its standard input `input` (-1: /dev/null), and
// checks each answer.
inline void expect_probes(const GeneratedProfile& profile, const std::string& directory,
                          const std::vector<Probe>& probes, int input = -1) {
    expect_answers(run_confined(profile, {"/usr/bin/python3", "-c", probe_script(probes)},
                                directory, {}, {}, input),
                   probes);
}

// The command's half of a hand-over with a thread of the host: wait_for_host() says "ready" in
// the working directory, then waits (at most a minute) for the host's "made".
inline constexpr const char* kHostHandshake = R"py(
import time
def wait_for_host():
    open("ready", "w").close()
    deadline = time.monotonic() + 60
    while not os.path.exists("made") and time.monotonic() < deadline:
        time.sleep(0.01)
)py";

// The host's half: waits (at most a minute) for the command working in `directory` to say
// "ready", runs `make`, then says "made".
template <class Make>
void answer_command(const std::string& directory, Make make) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(directory + "/ready") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    make();
    std::ofstream(directory + "/made") << "";
}

}  // namespace halvern_sandbox_exec::generated
