/*
 * Sets the calling thread's name through pthread_setname_np, first dropping leading bytes so that
 * at most kernel_thread_name_bytes from the end remain.
 */
#include "halvern_sys/thread_name.hpp"

#include <pthread.h>

namespace halvern_sys {

std::string kernel_thread_name(std::string_view name) {
    if (name.size() > kernel_thread_name_bytes) {
        name.remove_prefix(name.size() - kernel_thread_name_bytes);
    }
    return std::string(name);
}

void name_current_thread(std::string_view name) {
    ::pthread_setname_np(::pthread_self(), kernel_thread_name(name).c_str());
}

}  // namespace halvern_sys
