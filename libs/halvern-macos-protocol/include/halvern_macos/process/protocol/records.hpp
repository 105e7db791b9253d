#pragma once

// The records of the frames the module and its helper exchange.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "halvern_macos/process/command.hpp"
#include "halvern_macos/process/protocol/error.hpp"
#include "halvern_text/duration.hpp"

namespace halvern_macos::process::protocol {

// The JSON frames the module and its helper exchange. Byte strings travel as arrays of byte
// values, so paths and environment entries that are not UTF-8 pass unchanged.

inline constexpr std::uint64_t protocol_version = 1;
// The largest frame either side writes or reads (8 MiB, the bound included).
inline constexpr std::size_t maximum_frame_bytes = 8'388'608;

// Counts the byte strings of a command as they are read, so that one too large for a frame is
// refused before the rest of it is copied: a frame spends at least two bytes on each byte of a
// byte string (a digit and a separator), so byte strings of more than half maximum_frame_bytes
// can never be sent.
class FrameBudget {
  public:
    // Counts a byte string of `bytes` bytes; false once the frame is known to exceed the limit.
    bool admit(std::size_t bytes) {
        spent_ += bytes < maximum_frame_bytes ? bytes : maximum_frame_bytes;
        return spent_ <= maximum_frame_bytes / 2;
    }
    // The refusal, the same one the encoder gives.
    static ProtocolError refusal() { return ProtocolError::too_large(maximum_frame_bytes); }

  private:
    std::size_t spent_ = 0;
};

// The launch record: what the helper runs.
struct Launch {
    std::string executable;
    std::vector<std::string> arguments;
    std::string directory;
    std::vector<std::pair<std::string, std::string>> environment;
    std::optional<halvern_text::Duration> timeout;

    // The record of a prepared command: its complete environment (the command starts from an
    // empty one, so a removal cannot be expressed), its explicit working directory.
    static std::expected<Launch, ProtocolError> capture(
        const ProcessCommand& command, std::optional<halvern_text::Duration> timeout);

    bool operator==(const Launch&) const = default;
};

struct Hello {
    bool operator==(const Hello&) const = default;
};
struct Poll {
    bool operator==(const Poll&) const = default;
};
struct Terminate {
    bool operator==(const Terminate&) const = default;
};
using Request = std::variant<Hello, Launch, Poll, Terminate>;

// The helper step that failed.
enum class Stage {
    Authentication,
    Protocol,
    ProcessStart,
    ProcessWait,
    CoalitionCleanup,
    Deadline
};
std::string_view stage_name(Stage stage);

struct Ready {
    bool operator==(const Ready&) const = default;
};
struct Running {
    std::uint32_t pid = 0;
    bool operator==(const Running&) const = default;
};
struct Exited {
    std::int32_t raw_status = 0;
    bool timed_out = false;
    bool operator==(const Exited&) const = default;
};
struct Failed {
    Stage stage = Stage::Protocol;
    std::optional<std::int32_t> native_code;
    std::string detail;
    bool operator==(const Failed&) const = default;
};
using Response = std::variant<Ready, Running, Exited, Failed>;

}  // namespace halvern_macos::process::protocol
