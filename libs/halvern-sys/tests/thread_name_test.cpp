/*
 * Checks the shortening of names on its own, then names a real thread and reads the result back
 * from /proc, so the kernel's view confirms it.
 */
#include "halvern_sys/thread_name.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "halvern_sys/io.hpp"

namespace {

using halvern_sys::kernel_thread_name;

TEST(KernelThreadName, KeepsAShortNameAndTheTailOfALongOne) {
    struct Case {
        const char* name;
        const char* kernel;
    };
    // The limit is 15 bytes: the 29-byte gateway name loses its first 14, the 38-byte one its
    // first 23.
    const Case cases[] = {
        {"", ""},
        {"worker", "worker"},
        {"exactly-15-byte", "exactly-15-byte"},
        {"halvern-macos-network-gateway", "network-gateway"},
        {"halvern-macos-network-gateway-recovery", "ateway-recovery"},
        {"halvern-macos-coalition-recovery", "lition-recovery"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kernel_thread_name(c.name), c.kernel) << c.name;
    }
}

// The calling thread's name as the kernel shows it.
std::string own_kernel_name() {
    const auto tid = static_cast<long>(::syscall(SYS_gettid));
    auto text = halvern_sys::read_file("/proc/self/task/" + std::to_string(tid) + "/comm");
    if (!text)
        return "(unreadable)";
    // The kernel ends comm with a newline that is not part of the name.
    if (text->ends_with('\n'))
        text->pop_back();
    return *text;
}

TEST(KernelThreadName, NamesTheCallingThread) {
    std::string shown;
    // A thread of its own leaves the test runner's name unchanged, and join completes the write to
    // shown before it is compared.
    std::thread([&] {
        halvern_sys::name_current_thread("halvern-macos-network-gateway-recovery");
        shown = own_kernel_name();
    }).join();
    EXPECT_EQ(shown, "ateway-recovery");
}

}  // namespace
