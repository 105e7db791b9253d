/*
 * Measures how fast threads together open and close one file, holding them at a latch so that the
 * clock covers the loops alone.
 */
#include "open_loop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

namespace halvern_bench {

std::expected<double, std::string> opens_per_second(const std::string& path, int threads,
                                                    int opens) {
    std::atomic<int> failure{0};
    // Every thread is made before the clock starts: thread creation is no part of an open.
    std::latch ready(threads + 1);
    std::latch go(1);
    std::vector<std::jthread> openers;
    openers.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        openers.emplace_back([&] {
            ready.count_down();
            go.wait();
            for (int i = 0; i < opens; ++i) {
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) {
                    // This thread stops while the others finish; if several fail, the last errno
                    // stored is reported.
                    failure.store(errno);
                    return;
                }
                ::close(fd);
            }
        });
    }
    ready.arrive_and_wait();
    const auto start = std::chrono::steady_clock::now();
    go.count_down();
    // The clock is read after this, so the slowest thread sets the time.
    openers.clear();  // joins them
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failure.load() != 0) {
        return std::unexpected(path + ": " + std::strerror(failure.load()));
    }
    // 4 threads of 20000 opens in 2 seconds give 40000.
    return static_cast<double>(threads) * opens / seconds;
}

}  // namespace halvern_bench
