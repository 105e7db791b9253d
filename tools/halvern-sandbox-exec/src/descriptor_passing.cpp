// Passing one descriptor over a Unix socket.
#include "descriptor_passing.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace halvern_sandbox_exec {

namespace {

using halvern_sys::UniqueFd;

// One byte with room for one descriptor beside it.
struct DescriptorMessage {
    char byte = 0;
    // The vector points at the byte above and the message at this vector, so a filled message
    // refers to its own object throughout.
    iovec data{&byte, 1};
    // CMSG_FIRSTHDR hands these bytes out as a cmsghdr, so a plain char array needs that type's
    // alignment. CMSG_SPACE counts the header and the padding around the int.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
    msghdr message{};

    DescriptorMessage() {
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    // A copy would keep pointers to the first object's byte and control buffer, so copying is
    // ruled out.
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

}  // namespace

bool send_descriptor(int socket, int fd) {
    DescriptorMessage sent;
    cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    // The length leaves out the trailing padding that the buffer has room for: 20 against 24 bytes
    // on 64-bit Linux.
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    // Sending the single byte returns 1. MSG_NOSIGNAL makes a closed peer an ordinary failure
    // instead of a SIGPIPE that would end the process.
    return ::sendmsg(socket, &sent.message, MSG_NOSIGNAL) == 1;
}

UniqueFd receive_descriptor(int socket) {
    DescriptorMessage received;
    ssize_t length = 0;
    do {
        // The flag sets close-on-exec as the descriptor arrives, leaving no moment in which an
        // exec could inherit it.
        length = ::recvmsg(socket, &received.message, MSG_CMSG_CLOEXEC);
    } while (length < 0 && errno == EINTR);
    const cmsghdr* header = length == 1 ? CMSG_FIRSTHDR(&received.message) : nullptr;
    if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
        header->cmsg_len != CMSG_LEN(sizeof(int))) {
        return UniqueFd();
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return UniqueFd(fd);
}

}  // namespace halvern_sandbox_exec
