// The message transport's wire decoder: the input arrives on a stream socket as a peer would
// send it, and every message it holds is read until the stream ends or breaks.

#include "halvern_platform/xpc_wire.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "halvern_sys/io.hpp"
#include "halvern_sys/unique_fd.hpp"

namespace xpc = halvern_platform::xpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A socket buffer holds this much at once; the framing's bounds are tested elsewhere.
    if (size > 65536)
        return 0;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        std::abort();
    halvern_sys::UniqueFd reading(ends[0]);
    halvern_sys::UniqueFd writing(ends[1]);
    int buffer = 1 << 20;
    ::setsockopt(writing.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    ::setsockopt(reading.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    if (!halvern_sys::write_all(writing.get(), {reinterpret_cast<const char*>(data), size}))
        std::abort();
    writing.reset();
    ::fcntl(reading.get(), F_SETFL, ::fcntl(reading.get(), F_GETFL) | O_NONBLOCK);
    xpc::MessageReader reader;
    for (int messages = 0; messages < 1000; ++messages) {
        const auto read = reader.read_available(reading.get());
        if (!read) {
            (void)xpc::read_failure_error(read.error()).message();
            break;
        }
        if (!*read)
            break;
        // What was read encodes again.
        (void)xpc::encode_message((*read)->kind, (*read)->request_id, (*read)->dictionary);
    }
    return 0;
}
