/*
 * Cuts a thread name down to its last 15 bytes and hands the result to the calling thread through
 * pthread_setname_np.
 */
#include "thread_name.hpp"

#include <pthread.h>

namespace halvern_macos::thread_name {

std::string kernel_name(std::string_view name) {
    if (name.size() > kernel_name_limit) {
        // "halvern-macos-network-gateway" has 29 bytes, so 14 are dropped and "network-gateway" is
        // left.
        name.remove_prefix(name.size() - kernel_name_limit);
    }
    return std::string(name);
}

void name_current_thread(std::string_view name) {
    ::pthread_setname_np(::pthread_self(), kernel_name(name).c_str());
}

}  // namespace halvern_macos::thread_name
