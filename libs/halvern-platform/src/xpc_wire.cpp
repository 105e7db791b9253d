/*
 * Turns dictionaries into framed messages and back, and moves them over a stream socket under a
 * deadline. encode_message writes a header and a body and lists the descriptors, which
 * send_message passes along with the first bytes. On the other side MessageReader gathers header
 * and body over as many reads as it takes, keeps partial state between calls, and builds the
 * dictionary only when the body is complete. Socket calls don't block; waiting happens in
 * wait_ready alone.
 */
#include "halvern_platform/xpc_wire.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "halvern_sys/io.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_platform::xpc {

namespace {

constexpr unsigned char magic[4] = {'H', 'X', 'P', '1'};

// Lowest byte first: 258 in 2 bytes becomes 02 01. Higher bytes that don't fit are dropped without
// notice, so callers check lengths first.
void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

// Starts at the last byte, the highest one: 02 01 gives 1, then 1 * 256 + 2 = 258.
std::uint64_t get_le(const unsigned char* in, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | in[i];
    }
    return value;
}

// Walks a body without trusting any length in it.
class BodyCursor {
  public:
    explicit BodyCursor(std::string_view body) : rest_(body) {}
    // On failure neither the cursor nor out changes. The view points into the body, which must
    // outlive it.
    bool take(std::size_t count, std::string_view& out) {
        if (rest_.size() < count) {
            return false;
        }
        out = rest_.substr(0, count);
        rest_.remove_prefix(count);
        return true;
    }
    bool take_le(int bytes, std::uint64_t& value) {
        std::string_view raw;
        if (!take(static_cast<std::size_t>(bytes), raw)) {
            return false;
        }
        value = get_le(reinterpret_cast<const unsigned char*>(raw.data()), bytes);
        return true;
    }
    bool empty() const { return rest_.empty(); }

  private:
    std::string_view rest_;
};

// Room for a full set of descriptors plus one credentials record. Control data that doesn't fit
// sets MSG_CTRUNC, which take_control rejects.
constexpr std::size_t control_bytes =
    CMSG_SPACE(sizeof(int) * maximum_descriptors) + CMSG_SPACE(sizeof(struct ucred));

std::unexpected<ReadFailure> malformed() {
    return std::unexpected(ReadFailure{ReadFailure::Reason::Malformed, 0});
}

// -1 makes poll wait without limit.
int poll_timeout_ms(const halvern_text::Deadline& deadline) {
    if (deadline.is_never()) {
        return -1;
    }
    const auto remaining = deadline.remaining();
    // Rounded up: 1.2 ms becomes 2. Rounding down would turn the last 0.4 ms into 0 and make
    // wait_ready spin until the deadline.
    const auto millis =
        remaining.as_millis_saturating() + (remaining.subsec_nanos() % 1'000'000 != 0 ? 1 : 0);
    // A longer wait is cut to what poll can take; the loop in wait_ready then polls again for the
    // rest.
    return millis > INT_MAX ? INT_MAX : static_cast<int>(millis);
}

}  // namespace

// False means the deadline passed, and a deadline already over gives false without a look at the
// socket. True may also mean a hang-up or a socket error, which the caller's next read or write
// then reports.
std::expected<bool, halvern_sys::IoError> wait_ready(int socket, short events,
                                                     const halvern_text::Deadline& deadline) {
    for (;;) {
        if (deadline.has_passed()) {
            return false;
        }
        pollfd entry{socket, events, 0};
        // Each retry waits only for what is left of the deadline.
        const int ready = halvern_sys::retry_on_interrupt(
            [&] { return ::poll(&entry, 1, poll_timeout_ms(deadline)); });
        if (ready < 0) {
            return std::unexpected(halvern_sys::IoError::last_os_error());
        }
        if (ready > 0) {
            return true;
        }
    }
}

// A closed or reset connection and malformed data all count as ConnectionAborted, since the stream
// is lost in each case. Other system errors keep their number.
halvern_sys::IoError read_failure_error(const ReadFailure& failure) {
    if (failure.reason == ReadFailure::Reason::System && failure.error != ECONNRESET &&
        failure.error != EPIPE) {
        return halvern_sys::IoError::from_os(failure.error);
    }
    return halvern_sys::IoError::from_kind(halvern_sys::IoErrorKind::ConnectionAborted);
}

// Reads before it waits, so a message that is already there is returned even when the deadline has
// passed. The flag is only ever set to true here, so the caller must start it at false; a timeout
// or a failed poll leaves it alone.
std::expected<ReceivedMessage, halvern_sys::IoError> receive_message(
    MessageReader& reader, int socket, const halvern_text::Deadline& deadline, bool& broken) {
    for (;;) {
        auto received = reader.read_available(socket);
        if (!received) {
            broken = true;
            return std::unexpected(read_failure_error(received.error()));
        }
        if (*received) {
            return std::move(**received);
        }
        const bool ready = HALVERN_TRY(wait_ready(socket, POLLIN, deadline));
        if (!ready) {
            return std::unexpected(
                halvern_sys::IoError::from_kind(halvern_sys::IoErrorKind::TimedOut));
        }
    }
}

// Takes ownership of descriptors and notes the sender from one recvmsg call. The header must point
// to a msghdr. Faults are only noted during the walk and reported after it: an early return would
// leave descriptors in later records without an owner.
std::expected<void, ReadFailure> MessageReader::take_control(const void* header,
                                                             bool message_start) {
    const auto* message = static_cast<const msghdr*>(header);
    bool malformed_control = (message->msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* control = CMSG_FIRSTHDR(message); control != nullptr;
         control = CMSG_NXTHDR(const_cast<msghdr*>(message), control)) {
        if (control->cmsg_level != SOL_SOCKET) {
            malformed_control = true;
        } else if (control->cmsg_type == SCM_RIGHTS) {
            // With a 16-byte record header, as on 64-bit Linux, two descriptors give a cmsg_len of
            // 24, and (24 - 16) / 4 = 2.
            const std::size_t count = (control->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(control) + i * sizeof(int), sizeof fd);
                // Owned at once, so every received descriptor is closed whatever follows.
                descriptors_.emplace_back(fd);
            }
            // Descriptors may come only with the first bytes of a message. The count covers all
            // records so far, so splitting them over several records doesn't get past the limit.
            if (!message_start || descriptors_.size() > maximum_descriptors) {
                malformed_control = true;
            }
        } else if (control->cmsg_type == SCM_CREDENTIALS) {
            struct ucred credentials {};
            std::memcpy(&credentials, CMSG_DATA(control), sizeof credentials);
            // Every chunk of one message must come from the same process.
            if (sender_known_ && sender_pid_ != credentials.pid) {
                malformed_control = true;
            }
            sender_pid_ = credentials.pid;
            sender_known_ = true;
        }
    }
    if (malformed_control) {
        return malformed();
    }
    return {};
}

// Reads until a message is complete or the socket has no more data. An empty optional stands for
// the latter; the fill counts and buffers then keep what has arrived, and the next call goes on
// from there.
std::expected<std::optional<ReceivedMessage>, ReadFailure> MessageReader::read_available(
    int socket) {
    for (;;) {
        const bool reading_header = header_filled_ < header_bytes;
        // Checked before reading, so that an empty body finishes here. A zero-length read would
        // return 0 and look like a closed connection.
        if (!reading_header && body_filled_ == body_length_) {
            return std::optional<ReceivedMessage>(HALVERN_TRY(finish()));
        }
        iovec buffer{};
        if (reading_header) {
            // Asks for no more than the header still lacks, and below no more than the body lacks,
            // so bytes of the next message stay in the socket.
            buffer = {header_ + header_filled_, header_bytes - header_filled_};
        } else {
            buffer = {body_.data() + body_filled_, body_length_ - body_filled_};
        }
        alignas(cmsghdr) unsigned char control[control_bytes];
        msghdr message{};
        message.msg_iov = &buffer;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // MSG_DONTWAIT keeps even a blocking socket from stalling past the deadline, and
        // MSG_CMSG_CLOEXEC keeps received descriptors from leaking into programs started by exec.
        const ssize_t count = halvern_sys::retry_on_interrupt(
            [&] { return ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT); });
        if (count < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return std::optional<ReceivedMessage>();
            }
            return std::unexpected(ReadFailure{ReadFailure::Reason::System, errno});
        }
        // Has to run before header_filled_ grows, as zero marks the first chunk of a message.
        HALVERN_TRY(take_control(&message, header_filled_ == 0));
        // The buffer is never empty at this point, so 0 can only mean that the peer closed its
        // end.
        if (count == 0) {
            return std::unexpected(ReadFailure{ReadFailure::Reason::Closed, 0});
        }
        if (!reading_header) {
            body_filled_ += static_cast<std::size_t>(count);
            continue;
        }
        header_filled_ += static_cast<std::size_t>(count);
        if (header_filled_ < header_bytes) {
            continue;
        }
        const std::uint64_t kind = header_[4];
        const std::uint64_t entries = get_le(header_ + 16, 4);
        body_length_ = get_le(header_ + 20, 4);
        // Runs once per message, as soon as the header is whole. finish relies on it when it casts
        // the kind without a further check.
        if (std::memcmp(header_, magic, sizeof magic) != 0 ||
            (kind != static_cast<std::uint8_t>(MessageKind::Request) &&
             kind != static_cast<std::uint8_t>(MessageKind::Reply)) ||
            entries > maximum_entries || body_length_ > maximum_body_bytes) {
            return malformed();
        }
        // Allocated only once the length is known to be within the bound.
        body_.assign(body_length_, '\0');
        body_filled_ = 0;
    }
}

// Moves the message out and resets the reader before parsing, so that each return leaves it ready
// for a new header. Descriptors that no entry claims are closed with the local vector.
std::expected<ReceivedMessage, ReadFailure> MessageReader::finish() {
    ReceivedMessage received;
    received.kind = static_cast<MessageKind>(header_[4]);
    received.request_id = get_le(header_ + 8, 8);
    received.sender_pid = sender_pid_;
    const std::uint64_t entries = get_le(header_ + 16, 4);
    std::vector<halvern_sys::UniqueFd> descriptors = std::move(descriptors_);
    const std::string body = std::move(body_);
    header_filled_ = 0;
    body_filled_ = 0;
    body_length_ = 0;
    descriptors_.clear();
    body_.clear();
    sender_pid_ = unknown_sender;
    sender_known_ = false;

    BodyCursor cursor(body);
    // The count comes from the peer, but each entry takes at least 3 bytes, so a count too high
    // for the body fails as soon as the bytes run out. If a key comes twice, the later value
    // replaces the earlier one.
    for (std::uint64_t i = 0; i < entries; ++i) {
        std::uint64_t key_length = 0;
        std::uint64_t type = 0;
        std::string_view key;
        if (!cursor.take_le(2, key_length) || !cursor.take(key_length, key) ||
            !cursor.take_le(1, type)) {
            return malformed();
        }
        std::uint64_t value = 0;
        switch (static_cast<Dictionary::Type>(type)) {
            case Dictionary::Type::UnsignedInteger:
                if (!cursor.take_le(8, value)) {
                    return malformed();
                }
                received.dictionary.set_u64(key, value);
                break;
            case Dictionary::Type::Data: {
                std::string_view bytes;
                if (!cursor.take_le(4, value) || !cursor.take(value, bytes)) {
                    return malformed();
                }
                // Copied, because the view points into the local body.
                received.dictionary.set_data(key, std::string(bytes));
                break;
            }
            case Dictionary::Type::Descriptor:
                // The value is an index into the descriptors of this message, not a descriptor
                // number. Claiming one empties its place, so a second entry with the same index is
                // refused.
                if (!cursor.take_le(4, value) || value >= descriptors.size() ||
                    !descriptors[value]) {
                    return malformed();
                }
                received.dictionary.set_owned_fd(key, std::move(descriptors[value]));
                break;
            default:
                return malformed();
        }
    }
    // Bytes left over mean that the entry count and the body disagree.
    if (!cursor.empty()) {
        return malformed();
    }
    return received;
}

// Works out the body first, since the header needs its length. An entry "n" with an integer takes
// 2 + 1 + 1 + 8 = 12 bytes, and with the 24-byte header the message has 36. The descriptors are
// listed by number and still belong to the dictionary, which must live until the message is sent.
std::expected<EncodedMessage, halvern_sys::IoError> encode_message(MessageKind kind,
                                                                   std::uint64_t request_id,
                                                                   const Dictionary& dictionary) {
    EncodedMessage encoded;
    std::string body;
    for (const auto& entry : dictionary.entries()) {
        // The length is written in 2 bytes, so 65535 is the longest key that can be told apart
        // from a shorter one.
        if (entry.key.size() > 0xFFFF) {
            return std::unexpected(
                halvern_sys::IoError::from_kind(halvern_sys::IoErrorKind::InvalidInput));
        }
        put_le(body, entry.key.size(), 2);
        body.append(entry.key);
        put_le(body, static_cast<std::uint8_t>(entry.type), 1);
        switch (entry.type) {
            case Dictionary::Type::UnsignedInteger:
                put_le(body, entry.number, 8);
                break;
            case Dictionary::Type::Data:
                // Checked before the length is cut to 4 bytes and the data is copied.
                if (entry.bytes.size() > maximum_body_bytes) {
                    return std::unexpected(
                        halvern_sys::IoError::from_kind(halvern_sys::IoErrorKind::InvalidInput));
                }
                put_le(body, entry.bytes.size(), 4);
                body.append(entry.bytes);
                break;
            case Dictionary::Type::Descriptor:
                // The size before the push is the index of this descriptor: 0 for the first, 1 for
                // the second.
                put_le(body, encoded.descriptors.size(), 4);
                encoded.descriptors.push_back(entry.descriptor.get());
                break;
        }
    }
    if (dictionary.entries().size() > maximum_entries || body.size() > maximum_body_bytes ||
        encoded.descriptors.size() > maximum_descriptors) {
        return std::unexpected(
            halvern_sys::IoError::from_kind(halvern_sys::IoErrorKind::InvalidInput));
    }
    encoded.bytes.append(reinterpret_cast<const char*>(magic), sizeof magic);
    put_le(encoded.bytes, static_cast<std::uint8_t>(kind), 1);
    // Three filler bytes put the request id at offset 8, where finish reads it. The reader doesn't
    // look at them.
    put_le(encoded.bytes, 0, 3);
    put_le(encoded.bytes, request_id, 8);
    put_le(encoded.bytes, dictionary.entries().size(), 4);
    put_le(encoded.bytes, body.size(), 4);
    encoded.bytes.append(body);
    return encoded;
}

// Continues from sent and adds to it as bytes go out, so after a failure the caller can tell
// whether part of the message is already in the stream. It tries to send before it waits, so the
// deadline matters only once the socket is full.
std::expected<void, halvern_sys::IoError> send_message(int socket, const EncodedMessage& message,
                                                       const halvern_text::Deadline& deadline,
                                                       std::size_t& sent) {
    while (sent < message.bytes.size()) {
        iovec buffer{const_cast<char*>(message.bytes.data()) + sent, message.bytes.size() - sent};
        msghdr header{};
        header.msg_iov = &buffer;
        header.msg_iovlen = 1;
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * maximum_descriptors)] = {};
        // While nothing has been sent, each attempt carries the descriptors. After the first
        // accepted byte they have gone along, and the receiver would reject them on a later chunk.
        if (sent == 0 && !message.descriptors.empty()) {
            const std::size_t size = sizeof(int) * message.descriptors.size();
            header.msg_control = control;
            // The buffer length includes the padding after the record, while cmsg_len leaves it
            // out: for one descriptor on 64-bit Linux 24 and 20. The array has room only for
            // maximum_descriptors, a limit encode_message enforces.
            header.msg_controllen = CMSG_SPACE(size);
            cmsghdr* rights = CMSG_FIRSTHDR(&header);
            rights->cmsg_level = SOL_SOCKET;
            rights->cmsg_type = SCM_RIGHTS;
            rights->cmsg_len = CMSG_LEN(size);
            std::memcpy(CMSG_DATA(rights), message.descriptors.data(), size);
        }
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE could end the
        // process.
        const ssize_t count = halvern_sys::retry_on_interrupt(
            [&] { return ::sendmsg(socket, &header, MSG_NOSIGNAL | MSG_DONTWAIT); });
        if (count >= 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        if (errno == EPIPE || errno == ECONNRESET) {
            return std::unexpected(
                halvern_sys::IoError::from_kind(halvern_sys::IoErrorKind::ConnectionAborted));
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return std::unexpected(halvern_sys::IoError::last_os_error());
        }
        const bool ready = HALVERN_TRY(wait_ready(socket, POLLOUT, deadline));
        if (!ready) {
            return std::unexpected(
                halvern_sys::IoError::from_kind(halvern_sys::IoErrorKind::TimedOut));
        }
    }
    return {};
}

}  // namespace halvern_platform::xpc
