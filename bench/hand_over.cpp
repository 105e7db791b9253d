/*
 * Measures how long one thread takes to wake another and be woken in return, by passing a single
 * byte through two pipes. The caller's thread writes to one pipe and blocks on the other, while an
 * echo thread does the reverse, both pinned to chosen processors. The measurement runs once with
 * both threads on one processor and, where a second is allowed, again across two. The result is
 * then formatted as one line of text.
 */
#include "hand_over.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace halvern_bench {

namespace {

// Pins only the calling thread, so each side of the round trip has to call it for itself.
bool hold_to(int processor) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(processor, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// Moves one byte in either direction, retrying when a signal interrupts. End of stream reads as 0
// and counts as failure, which is how one side learns that the other has stopped.
bool pass(int fd, char& byte, bool writing) {
    while (true) {
        const ssize_t done = writing ? ::write(fd, &byte, 1) : ::read(fd, &byte, 1);
        if (done == 1) {
            return true;
        }
        if (done < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

// Seconds a round trip between a thread on `mine` and one on `partner`, over `rounds`.
std::expected<double, std::string> round_trip(int mine, int partner, int rounds) {
    int there[2];
    int back[2];
    if (::pipe2(there, O_CLOEXEC) != 0) {
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    }
    if (::pipe2(back, O_CLOEXEC) != 0) {
        ::close(there[0]);
        ::close(there[1]);
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    }
    bool partner_ok = true;
    // Writes partner_ok from the echo thread; the caller reads it only after the join.
    std::thread echo([&] {
        char byte = 0;
        partner_ok = hold_to(partner);
        for (int i = 0; i < rounds && partner_ok; ++i) {
            partner_ok = pass(there[0], byte, false) && pass(back[1], byte, true);
        }
        ::close(back[1]);  // a round trip still waiting sees the end
    });
    // The calling thread's own processors are given back once it is measured.
    cpu_set_t before;
    // Saved before pinning, since threads and processes started later inherit the mask and would
    // otherwise be confined to one processor too.
    const bool had = pthread_getaffinity_np(pthread_self(), sizeof before, &before) == 0;
    bool ok = hold_to(mine);
    char byte = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds && ok; ++i) {
        ok = pass(there[1], byte, true) && pass(back[0], byte, false);
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    ::close(there[1]);  // an echo still waiting sees the end
    // The two read ends stay open until the echo has finished, so its last write cannot raise
    // SIGPIPE.
    echo.join();
    for (int fd : {there[0], back[0]}) {
        ::close(fd);
    }
    if (had) {
        pthread_setaffinity_np(pthread_self(), sizeof before, &before);
    }
    if (!ok || !partner_ok) {
        return std::unexpected(std::string("the hand-over between threads failed"));
    }
    // `rounds` must be above zero. The echo thread's start-up can fall into the first trip and is
    // spread over them all.
    return spent.count() / rounds;
}

}  // namespace

std::expected<HandOver, std::string> hand_over_round_trip(int rounds) {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return std::unexpected(std::string("sched_getaffinity: ") + std::strerror(errno));
    }
    std::vector<int> processors;
    // Takes the two lowest allowed processors: a mask of 2, 5 and 7 gives 2 and 5.
    for (int cpu = 0; cpu < CPU_SETSIZE && processors.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            processors.push_back(cpu);
        }
    }
    if (processors.empty()) {
        return std::unexpected(std::string("no processor to run on"));
    }
    const auto one = round_trip(processors[0], processors[0], rounds);
    if (!one) {
        return std::unexpected(one.error());
    }
    // Seconds become microseconds, so 0.000005 is stored as 5.0. The second figure stays empty
    // when only one processor is allowed, and hand_over_line picks its wording by that.
    HandOver measured{*one * 1e6, std::nullopt};
    if (processors.size() == 2) {
        const auto two = round_trip(processors[0], processors[1], rounds);
        if (!two) {
            return std::unexpected(two.error());
        }
        measured.two_processors_us = *two * 1e6;
    }
    return measured;
}

std::string hand_over_line(const HandOver& measured) {
    char text[200];
    if (measured.two_processors_us) {
        std::snprintf(text, sizeof text,
                      "a hand-over to another thread and back: %.1f us on one processor, %.1f us "
                      "across two",
                      measured.one_processor_us, *measured.two_processors_us);
    } else {
        std::snprintf(text, sizeof text,
                      "a hand-over to another thread and back: %.1f us on one processor (only "
                      "one to run on)",
                      measured.one_processor_us);
    }
    return text;
}

}  // namespace halvern_bench
