// Strict decoding of helper frames: size, then the whole frame, then its version.
#include "halvern_macos/process/protocol/decoder.hpp"

#include <array>

#include "halvern_json/reader.hpp"
#include "halvern_json/record.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_macos::process::protocol {

using halvern_json::MemberSpec;
using halvern_json::Mode;
using halvern_json::ReadError;
using halvern_json::Record;
using halvern_json::Value;

namespace {

// Functions below frame level fail with a ReadError, which carries the position of the fault;
// decode_value wraps it in a ProtocolError.
template <typename T>
using Read = std::expected<T, ReadError>;

// Accepts both forms of a byte string. A value parsed with byte_arrays on may already hold its raw
// bytes in text; otherwise the numbers are collected one by one, so [47,98] gives "/b" and []
// gives an empty string.
Read<std::string> read_bytes(const Value& value) {
    if (value.byte_array) {
        return value.text;
    }
    auto elements = HALVERN_TRY(halvern_json::read_array(value));
    std::string bytes;
    bytes.reserve(elements->size());
    for (const Value& element : *elements) {
        auto byte = HALVERN_TRY(halvern_json::read_u32(element));
        // read_u32 allows far more than a byte, and the cast below would quietly turn 256 into 0,
        // so larger numbers are refused here at the element's own position.
        if (byte > 0xFF) {
            return std::unexpected(ReadError(ReadError::Kind::IntegerOutOfRange, element.position,
                                             element.text, "u8"));
        }
        // Where char is signed, 128 to 255 become negative chars with the same bits; write_bytes
        // undoes this with its unsigned cast.
        bytes.push_back(static_cast<char>(byte));
    }
    return bytes;
}

Read<std::vector<std::string>> read_byte_strings(const Value& value) {
    auto elements = HALVERN_TRY(halvern_json::read_array(value));
    std::vector<std::string> strings;
    strings.reserve(elements->size());
    for (const Value& element : *elements) {
        auto bytes = HALVERN_TRY(read_bytes(element));
        strings.push_back(std::move(bytes));
    }
    return strings;
}

// Entries keep the order of the frame, and a repeated name is kept twice, because the result is a
// vector and not a map.
Read<std::vector<std::pair<std::string, std::string>>> read_environment(const Value& value) {
    auto entries = HALVERN_TRY(halvern_json::read_array(value));
    std::vector<std::pair<std::string, std::string>> environment;
    environment.reserve(entries->size());
    for (const Value& entry : *entries) {
        auto pair = HALVERN_TRY(halvern_json::read_array(entry));
        // Checked before indexing, so (*pair)[1] exists. An entry such as [[65]], a name without a
        // value, reports invalid length 1, expected 2.
        if (pair->size() != 2) {
            return std::unexpected(ReadError(ReadError::Kind::InvalidLength, entry.position,
                                             std::to_string(pair->size()), "2"));
        }
        auto name = HALVERN_TRY(read_bytes((*pair)[0]));
        auto entry_value = HALVERN_TRY(read_bytes((*pair)[1]));
        environment.emplace_back(std::move(name), std::move(entry_value));
    }
    return environment;
}

// A null pointer means the member was left out, and a JSON null means the sender wrote none; both
// give no timeout.
Read<std::optional<halvern_text::Duration>> read_timeout(const Value* value) {
    if (value == nullptr || value->is_null()) {
        return std::nullopt;
    }
    // The order of this table is the order of record[i], and also of the positional form: [1,5] is
    // 1 second and 5 nanoseconds.
    static constexpr std::array<MemberSpec, 2> members{{{"secs"}, {"nanos"}}};
    auto record = HALVERN_TRY(Record::read(*value, members, Mode::Strict));
    auto secs = HALVERN_TRY(halvern_json::read_u64(*record[0]));
    auto nanos = HALVERN_TRY(halvern_json::read_u32(*record[1]));
    // 999999999 is the largest value accepted. A full second has to be carried in secs, as the
    // encoder does by writing subsec_nanos.
    if (nanos >= 1'000'000'000U) {
        return std::unexpected(ReadError(ReadError::Kind::IntegerOutOfRange, record[1]->position,
                                         record[1]->text, "nanoseconds below 1000000000"));
    }
    return halvern_text::Duration::from_secs(secs).saturating_add(
        halvern_text::Duration::from_nanos(nanos));
}

Read<Launch> read_launch(const Value& value) {
    // The false marks timeout as optional: when it is missing, record[4] is a null pointer, which
    // read_timeout accepts. The other four are required, so Record::read has refused the frame
    // before a missing one could be dereferenced below.
    static constexpr std::array<MemberSpec, 5> members{{
        {"executable"},
        {"arguments"},
        {"directory"},
        {"environment"},
        {"timeout", false},
    }};
    auto record = HALVERN_TRY(Record::read(value, members, Mode::Strict));
    Launch launch;
    // Fields are read in table order and the first failure returns, so a launch with several bad
    // values reports the earliest of them in this order.
    auto executable = HALVERN_TRY(read_bytes(*record[0]));
    auto arguments = HALVERN_TRY(read_byte_strings(*record[1]));
    auto directory = HALVERN_TRY(read_bytes(*record[2]));
    auto environment = HALVERN_TRY(read_environment(*record[3]));
    auto timeout = HALVERN_TRY(read_timeout(record[4]));
    return Launch{std::move(executable), std::move(arguments), std::move(directory),
                  std::move(environment), timeout};
}

// A variant that carries no record: its bare name, or its name with a null payload.
Read<std::monostate> read_unit(const Value& value, std::span<const std::string_view> names) {
    // Called for its checking alone: the callers already know the variant from its index, but
    // still need a payload on a plain name refused.
    auto index = HALVERN_TRY(halvern_json::read_enum(value, names));
    (void)index;
    return std::monostate{};
}

// The record of a variant: the payload, or the bare name itself, which Record refuses.
const Value& payload_of(const Value& message, const halvern_json::Variant& variant) {
    // For the bare string "Running" there is no payload, so the string itself reaches Record::read
    // and is reported as an invalid type. The result refers into the arguments, which must outlive
    // it.
    return variant.payload != nullptr ? *variant.payload : message;
}

Read<Request> read_request(const Value& message) {
    // The indexes tested below are positions in this list, so reordering the names means changing
    // the cases too.
    static constexpr std::array<std::string_view, 4> names{"Hello", "Launch", "Poll", "Terminate"};
    auto variant = HALVERN_TRY(halvern_json::read_variant(message, names));
    // Launch is the one request with a record. It returns here, before read_unit, which would
    // refuse its payload.
    if (variant.index == 1) {
        auto launch = HALVERN_TRY(read_launch(payload_of(message, variant)));
        return Request(std::move(launch));
    }
    auto unit = HALVERN_TRY(read_unit(message, names));
    (void)unit;
    switch (variant.index) {
        case 0:
            return Request(Hello{});
        case 2:
            return Request(Poll{});
        // Index 3. read_variant has already refused names outside the list, so nothing else
        // arrives here.
        default:
            return Request(Terminate{});
    }
}

Read<Response> read_running(const Value& value) {
    static constexpr std::array<MemberSpec, 1> members{{{"pid"}}};
    auto record = HALVERN_TRY(Record::read(value, members, Mode::Strict));
    // The pid must fit 32 unsigned bits: 4294967296 is an integer error.
    auto pid = HALVERN_TRY(halvern_json::read_u32(*record[0]));
    return Response(Running{pid});
}

Read<Response> read_exited(const Value& value) {
    static constexpr std::array<MemberSpec, 2> members{{{"raw_status"}, {"timed_out"}}};
    auto record = HALVERN_TRY(Record::read(value, members, Mode::Strict));
    auto raw_status = HALVERN_TRY(halvern_json::read_i32(*record[0]));
    auto timed_out = HALVERN_TRY(halvern_json::read_bool(*record[1]));
    return Response(Exited{raw_status, timed_out});
}

Read<Response> read_failed(const Value& value) {
    static constexpr std::array<MemberSpec, 3> members{
        {{"stage"}, {"native_code", false}, {"detail"}}};
    // The position found here is cast straight to Stage below, so the order must match that
    // enumeration, and the spellings must match stage_name, which the encoder writes.
    // "ProcessStart" is index 2.
    static constexpr std::array<std::string_view, 6> stages{"Authentication",   "Protocol",
                                                            "ProcessStart",     "ProcessWait",
                                                            "CoalitionCleanup", "Deadline"};
    auto record = HALVERN_TRY(Record::read(value, members, Mode::Strict));
    auto stage = HALVERN_TRY(halvern_json::read_enum(*record[0], stages));
    std::optional<std::int32_t> native_code;
    // A missing native_code and an explicit null both leave it empty; the encoder writes the null.
    if (record[1] != nullptr && !record[1]->is_null()) {
        auto code = HALVERN_TRY(halvern_json::read_i32(*record[1]));
        native_code = code;
    }
    auto detail = HALVERN_TRY(halvern_json::read_string(*record[2]));
    return Response(Failed{static_cast<Stage>(stage), native_code, std::move(detail)});
}

Read<Response> read_response(const Value& message) {
    static constexpr std::array<std::string_view, 4> names{"Ready", "Running", "Exited", "Failed"};
    auto variant = HALVERN_TRY(halvern_json::read_variant(message, names));
    switch (variant.index) {
        case 1:
            return read_running(payload_of(message, variant));
        case 2:
            return read_exited(payload_of(message, variant));
        case 3:
            return read_failed(payload_of(message, variant));
        // Index 0, "Ready", the one response without a record.
        default: {
            auto unit = HALVERN_TRY(read_unit(message, names));
            (void)unit;
            return Response(Ready{});
        }
    }
}

#undef HALVERN_READ

// The frame's record, and only then its version, so a malformed frame is a decode error
// whatever version it names.
template <typename Message>
std::expected<Message, ProtocolError> decode_value(const Value& root,
                                                   Read<Message> (*read_message)(const Value&)) {
    static constexpr std::array<MemberSpec, 2> members{{{"version"}, {"message"}}};
    auto record = HALVERN_TRY(Record::read(root, members, Mode::Strict), ProtocolError::decode);
    // Read as unsigned, so a version of -1 is a decode error and not a version mismatch.
    const auto version = HALVERN_TRY(halvern_json::read_u64(*record[0]), ProtocolError::decode);
    Message message = HALVERN_TRY(read_message(*record[1]), ProtocolError::decode);
    // With version 2, the message "Ready" gets this far and gives a version error, while the
    // unknown "Hello" has already failed above as a decode error.
    if (version != protocol_version) {
        return std::unexpected(ProtocolError::version(protocol_version, version));
    }
    return message;
}

// Size, then the whole frame strictly (trailing bytes included). Byte strings are read straight
// into bytes, so a frame costs little more than its size. A frame whose record does not read
// that way is parsed again with one value per byte, which reports exactly what is wrong with it
// where it is wrong.
template <typename Message>
std::expected<Message, ProtocolError> decode_frame(std::string_view bytes,
                                                   Read<Message> (*read_message)(const Value&)) {
    // Tested before any parsing, so an oversized frame costs no memory. A frame of exactly the
    // limit passes.
    if (bytes.size() > maximum_frame_bytes) {
        return std::unexpected(ProtocolError::too_large(maximum_frame_bytes));
    }
    {
        // A syntax error returns from here at once; the second parse is for frames that are valid
        // JSON but do not read as a record.
        const Value compact =
            HALVERN_TRY(halvern_json::parse(bytes, {.byte_arrays = true}), ProtocolError::decode);
        auto message = decode_value(compact, read_message);
        // A version error is as final as a success, since the whole record was read to reach it.
        // Other failures may come from the compact form itself: in "arguments":[1,2] the array can
        // be taken as one byte string, which hides the element at fault.
        if (message || message.error().kind() != ProtocolError::Kind::Decode) {
            return message;
        }
    }
    // The compact tree went out of scope with the block above, so the two trees are never held
    // together. This result stands even when it is a success.
    const Value plain = HALVERN_TRY(halvern_json::parse(bytes), ProtocolError::decode);
    return decode_value(plain, read_message);
}

}  // namespace

// Reads responses only: a request name such as "Hello" comes back as an unknown variant.
std::expected<Response, ProtocolError> decode(std::string_view bytes) {
    return decode_frame<Response>(bytes, read_response);
}

// The opposite direction, with the same size, strictness and version rules but the request names.
std::expected<Request, ProtocolError> decode_request(std::string_view bytes) {
    return decode_frame<Request>(bytes, read_request);
}

}  // namespace halvern_macos::process::protocol
