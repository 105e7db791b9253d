/*
 * Builds, checks and compares local IPC endpoints, each either a Unix socket path or a Windows
 * named pipe held in one variant. The two factories check their input before constructing, and the
 * pipe factory also rewrites the text into one lower-case spelling. validate checks a built
 * endpoint again: the whole pipe check for a pipe, the parent traversal test for a socket.
 * Equality and hash both start from the variant index, so a socket never equals a pipe.
 */
#include "halvern_policy/local_ipc.hpp"

#include "halvern_path/hash.hpp"
#include "halvern_path/lexical.hpp"
#include "halvern_path/native_key.hpp"
#include "halvern_policy/context.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_policy::local_ipc {

namespace {

constexpr std::string_view pipe_prefix = "\\\\.\\pipe\\";
// This limits the whole text, including the nine characters of the prefix, so a name can have at
// most 247.
constexpr std::size_t max_pipe_text_units = 256;

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool safe_pipe_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0 || byte >= 0x80 || c == '/' || c == '\\' || c == ':') {
            return false;
        }
    }
    return true;
}

// The checks every named pipe passes, whether built here or handed in.
std::expected<void, PolicyError> check_named_pipe(std::string_view text) {
    const auto fail = [&](std::string_view reason) {
        return std::unexpected(
            PolicyError::invalid_local_ipc_endpoint(std::string(text), std::string(reason)));
    };
    // This has to come first: text shorter than the prefix fails here on its size, and the substr
    // below would throw for it.
    if (!ascii_iequals(text.substr(0, pipe_prefix.size()), pipe_prefix)) {
        return fail("named pipe must use the local \\\\.\\pipe\\ namespace");
    }
    if (!safe_pipe_name(text.substr(pipe_prefix.size()))) {
        return fail("named pipe name is empty or contains an unsafe component");
    }
    // The name is ASCII by now, so every byte is one UTF-16 code unit.
    if (text.size() > max_pipe_text_units) {
        return fail("named pipe name exceeds the supported length");
    }
    return {};
}

}  // namespace

std::expected<LocalIpcEndpoint, PolicyError> LocalIpcEndpoint::unix_socket(std::string_view path) {
    return LocalIpcEndpoint(
        UnixSocket{HALVERN_TRY(context::validated_absolute(std::string(path)))});
}

std::expected<LocalIpcEndpoint, PolicyError> LocalIpcEndpoint::windows_named_pipe(
    std::string_view text) {
    HALVERN_TRY(check_named_pipe(text));
    // The prefix comes from the constant and the name is lowered, so \\.\PIPE\Foo and \\.\pipe\foo
    // end up as the same text. operator== and hash rely on this, as they use pipe text byte for
    // byte.
    std::string canonical(pipe_prefix);
    for (const char c : text.substr(pipe_prefix.size())) {
        canonical += ascii_lower(c);
    }
    return LocalIpcEndpoint(WindowsNamedPipe{std::move(canonical)});
}

std::expected<void, PolicyError> LocalIpcEndpoint::validate() const {
    if (const auto* pipe = std::get_if<WindowsNamedPipe>(&value_)) {
        return check_named_pipe(pipe->text);
    }
    const std::string& path = socket_path();
    if (halvern_path::contains_parent_traversal(path)) {
        return std::unexpected(
            PolicyError::invalid_local_ipc_endpoint(path, "parent traversal is not allowed"));
    }
    return {};
}

bool LocalIpcEndpoint::operator==(const LocalIpcEndpoint& other) const {
    if (value_.index() != other.value_.index()) {
        return false;
    }
    if (is_windows_named_pipe()) {
        return pipe_text() == other.pipe_text();
    }
    return halvern_path::paths_equal(socket_path(), other.socket_path());
}

// Equal endpoints must hash alike, so a socket path goes through NativePathKey instead of being
// hashed as raw text.
std::size_t LocalIpcEndpoint::hash() const {
    std::size_t seed = value_.index();
    halvern_path::hash_combine(
        seed, is_windows_named_pipe()
                  ? std::hash<std::string>()(pipe_text())
                  : halvern_path::native::hash_value(halvern_path::NativePathKey(socket_path())));
    return seed;
}

}  // namespace halvern_policy::local_ipc
