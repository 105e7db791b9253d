/*
 * Splits the process's environment block into owned name and value strings, which stay valid when
 * the environment changes later.
 */
#include "halvern_backend_api/host_environment.hpp"

#include <unistd.h>

#include <string_view>

namespace halvern_backend_api::execution {

// A null block gives an empty list; repeated names are all kept, in their order.
HostEnvironment parse_host_environment(const char* const* entries) {
    HostEnvironment variables;
    if (entries == nullptr) {
        return variables;
    }
    for (; *entries != nullptr; ++entries) {
        const std::string_view entry(*entries);
        if (entry.empty()) {
            continue;
        }
        // A name is never empty, so a leading "=" belongs to it.
        const std::size_t separator = entry.find('=', 1);
        if (separator == std::string_view::npos) {
            continue;
        }
        // Later "=" signs stay in the value: "A=b=c" gives "A" and "b=c", and "A=" gives an empty
        // value.
        variables.push_back(HostVariable{std::string(entry.substr(0, separator)),
                                         std::string(entry.substr(separator + 1))});
    }
    return variables;
}

HostEnvironment capture_host_environment() {
    return parse_host_environment(environ);
}

}  // namespace halvern_backend_api::execution
