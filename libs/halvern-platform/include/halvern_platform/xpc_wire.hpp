#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "halvern_platform/xpc_dictionary.hpp"
#include "halvern_sys/io_error.hpp"
#include "halvern_sys/unique_fd.hpp"
#include "halvern_text/duration.hpp"

namespace halvern_platform::xpc {

// The framing of one message on the service's stream socket: a fixed header (magic, kind,
// request id, entry count, body length) and a body of entries. Every descriptor of a message
// travels in one SCM_RIGHTS control message with its first bytes; descriptors anywhere else
// break the connection.

enum class MessageKind : std::uint8_t { Request = 1, Reply = 2 };

inline constexpr std::size_t header_bytes = 24;
// Just above the 8 MiB payload bound, so an oversized payload still reaches the receiver's own
// size check; anything larger is refused before any allocation.
inline constexpr std::size_t maximum_body_bytes = 8'388'608 + 65'536;
inline constexpr std::size_t maximum_entries = 64;
inline constexpr std::size_t maximum_descriptors = 16;

// The process id the kernel attached to a message (SCM_CREDENTIALS), or this when none was.
inline constexpr std::int32_t unknown_sender = -1;

struct ReceivedMessage {
    MessageKind kind = MessageKind::Request;
    std::uint64_t request_id = 0;
    Dictionary dictionary;
    std::int32_t sender_pid = unknown_sender;
};

// Why reading stopped for good: the peer closed or reset the stream, broke the framing, or
// another error occurred.
struct ReadFailure {
    enum class Reason { Closed, Malformed, System } reason;
    int error = 0;  // System only
};

// Reassembles messages from a non-blocking stream socket; a message may arrive over several
// calls, so a read interrupted by a deadline continues where it stopped.
class MessageReader {
  public:
    // Reads what is available. A complete message, nothing yet (would block), or a failure.
    std::expected<std::optional<ReceivedMessage>, ReadFailure> read_available(int socket);
    // Whether a message has been started but not finished.
    bool in_message() const { return header_filled_ > 0; }

  private:
    std::expected<void, ReadFailure> take_control(const void* msghdr, bool message_start);
    std::expected<ReceivedMessage, ReadFailure> finish();

    unsigned char header_[header_bytes] = {};
    std::size_t header_filled_ = 0;
    std::string body_;
    std::size_t body_filled_ = 0;
    std::size_t body_length_ = 0;
    std::vector<halvern_sys::UniqueFd> descriptors_;
    std::int32_t sender_pid_ = unknown_sender;
    bool sender_known_ = false;
};

// The wire form of a message (header and body) and the descriptors to send with it.
struct EncodedMessage {
    std::string bytes;
    std::vector<int> descriptors;
};
std::expected<EncodedMessage, halvern_sys::IoError> encode_message(MessageKind kind,
                                                                   std::uint64_t request_id,
                                                                   const Dictionary& dictionary);

// Sends a whole message before the deadline over a non-blocking socket, never raising SIGPIPE.
// `sent` counts the bytes already written, so a caller knows whether a failure left a partial
// message on the stream.
std::expected<void, halvern_sys::IoError> send_message(int socket, const EncodedMessage& message,
                                                       const halvern_text::Deadline& deadline,
                                                       std::size_t& sent);

// Waits until `socket` is ready for `events` (poll flags) or the deadline passes. True when
// ready, false at the deadline.
std::expected<bool, halvern_sys::IoError> wait_ready(int socket, short events,
                                                     const halvern_text::Deadline& deadline);

// The I/O error a connection reports for a read failure: an orderly close, a reset or a broken
// framing are all "connection aborted".
halvern_sys::IoError read_failure_error(const ReadFailure& failure);

// The next whole message from `reader`, waiting for the socket until the deadline ("timed out").
// `broken` is set when reading itself failed, which leaves the stream unusable; the error is
// then the one read_failure_error gives.
std::expected<ReceivedMessage, halvern_sys::IoError> receive_message(
    MessageReader& reader, int socket, const halvern_text::Deadline& deadline, bool& broken);

}  // namespace halvern_platform::xpc
