// Writing requests and responses as compact JSON frames.
#include "halvern_macos/process/protocol/encoder.hpp"

#include "halvern_json/writer.hpp"

namespace halvern_macos::process::protocol {

using halvern_json::Writer;

namespace {

// Joins several lambdas into one callable, so std::visit picks the one for the alternative held.
// An alternative that no lambda accepts fails to compile, which catches a new message type left
// out below.
template <typename... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};

// Paths and arguments need not be valid UTF-8, so they travel as arrays of numbers and not as JSON
// strings: "-l" becomes [45,108]. With its comma, a byte takes two to four characters.
void write_bytes(Writer& writer, std::string_view bytes) {
    writer.begin_array();
    for (const char byte : bytes) {
        // Without the cast, a signed char of 0x80 would widen to a huge unsigned number, which
        // read_bytes refuses.
        writer.unsigned_integer(static_cast<unsigned char>(byte));
    }
    writer.end_array();
}

// The keys must be those of the member table in read_launch: the strict reader refuses a key it
// does not know, so a new field has to be added on both sides.
void write_launch(Writer& writer, const Launch& launch) {
    writer.begin_object();
    writer.key("executable");
    write_bytes(writer, launch.executable);
    writer.key("arguments");
    writer.begin_array();
    for (const auto& argument : launch.arguments) {
        write_bytes(writer, argument);
    }
    writer.end_array();
    writer.key("directory");
    write_bytes(writer, launch.directory);
    writer.key("environment");
    writer.begin_array();
    for (const auto& [name, value] : launch.environment) {
        // Each variable is a two-element array, because an object key would have to be text. A=1
        // becomes [[65],[49]].
        writer.begin_array();
        write_bytes(writer, name);
        write_bytes(writer, value);
        writer.end_array();
    }
    writer.end_array();
    writer.key("timeout");
    // 1500 ms is written as secs 1 and nanos 500000000, which keeps nanos under the bound in
    // read_timeout. No timeout is an explicit null, so the key is present either way.
    if (launch.timeout) {
        writer.begin_object();
        writer.key("secs");
        writer.unsigned_integer(launch.timeout->secs());
        writer.key("nanos");
        writer.unsigned_integer(launch.timeout->subsec_nanos());
        writer.end_object();
    } else {
        writer.null();
    }
    writer.end_object();
}

// A variant with a record: an object with the single key `name`.
template <typename WriteRecord>
void write_record_variant(Writer& writer, std::string_view name, WriteRecord write_record) {
    // Both pairs of braces are written here and the callback adds only keys and values: a pid of
    // 4242 gives {"Running":{"pid":4242}}.
    writer.begin_object();
    writer.key(name);
    writer.begin_object();
    write_record();
    writer.end_object();
    writer.end_object();
}

void write_message(Writer& writer, const Request& request) {
    std::visit(Overloaded{
                   [&](const Hello&) { writer.string("Hello"); },
                   [&](const Launch& launch) {
                       // write_launch writes the braces of its own record, so only the outer
                       // object is opened here; write_record_variant would double the inner one.
                       writer.begin_object();
                       writer.key("Launch");
                       write_launch(writer, launch);
                       writer.end_object();
                   },
                   [&](const Poll&) { writer.string("Poll"); },
                   [&](const Terminate&) { writer.string("Terminate"); },
               },
               request);
}

void write_message(Writer& writer, const Response& response) {
    std::visit(Overloaded{
                   [&](const Ready&) { writer.string("Ready"); },
                   [&](const Running& running) {
                       write_record_variant(writer, "Running", [&] {
                           writer.key("pid");
                           writer.unsigned_integer(running.pid);
                       });
                   },
                   [&](const Exited& exited) {
                       write_record_variant(writer, "Exited", [&] {
                           writer.key("raw_status");
                           writer.signed_integer(exited.raw_status);
                           writer.key("timed_out");
                           writer.boolean(exited.timed_out);
                       });
                   },
                   [&](const Failed& failed) {
                       write_record_variant(writer, "Failed", [&] {
                           writer.key("stage");
                           // The name must be one that read_failed lists, or the peer cannot
                           // decode the failure.
                           writer.string(stage_name(failed.stage));
                           writer.key("native_code");
                           if (failed.native_code) {
                               writer.signed_integer(*failed.native_code);
                           } else {
                               writer.null();
                           }
                           writer.key("detail");
                           writer.string(failed.detail);
                       });
                   },
               },
               response);
}

template <typename Message>
std::expected<std::string, ProtocolError> encode_frame(const Message& message) {
    LimitedBuffer buffer;
    Writer writer(buffer, halvern_json::Layout::Compact);
    writer.begin_object();
    writer.key("version");
    writer.unsigned_integer(protocol_version);
    writer.key("message");
    write_message(writer, message);
    writer.end_object();
    // The writer is asked for its status once, after the last call, so the calls above need no
    // checks of their own.
    if (auto status = writer.status(); !status) {
        // A full buffer also shows up as a writer failure; the flag tells it apart, so the caller
        // gets the size error and not an encoding one.
        if (buffer.refused()) {
            return std::unexpected(ProtocolError::too_large(maximum_frame_bytes));
        }
        return std::unexpected(ProtocolError::encode(status.error()));
    }
    return buffer.take();
}

}  // namespace

bool LimitedBuffer::write(std::string_view bytes) {
    // Compares with the room left instead of adding the sizes, which cannot overflow. The
    // subtraction cannot wrap either, since this method never lets bytes_ pass the limit.
    if (bytes.size() > maximum_frame_bytes - bytes_.size()) {
        // A refused piece is dropped whole, and the flag stays set even if a later, shorter piece
        // fits.
        refused_ = true;
        return false;
    }
    bytes_.append(bytes);
    return true;
}

std::expected<std::string, ProtocolError> encode(Request request) {
    return encode_frame(request);
}

std::expected<std::string, ProtocolError> encode_response(Response response) {
    return encode_frame(response);
}

}  // namespace halvern_macos::process::protocol
