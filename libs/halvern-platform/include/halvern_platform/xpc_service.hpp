#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "halvern_platform/xpc_wire.hpp"
#include "halvern_sys/io_error.hpp"
#include "halvern_sys/unique_fd.hpp"

namespace halvern_platform::xpc {

// The abstract AF_UNIX name of the service of job `label` of user `uid` (without the leading NUL
// byte that makes it abstract). Only the job launcher binds it, before the job starts.
std::string service_socket_name(uid_t uid, std::string_view label);

// A listening, close-on-exec stream socket bound to the abstract `name`.
std::expected<halvern_sys::UniqueFd, halvern_sys::IoError> listen_on_service(std::string_view name);

// A close-on-exec, non-blocking stream socket connected to the abstract `name`.
std::expected<halvern_sys::UniqueFd, halvern_sys::IoError> connect_to_service(
    std::string_view name);

// Who is at the other end of an accepted connection, as the kernel recorded at connect time.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The serving side: one accepted connection on the listening descriptor a job is given.
class ServiceConnection {
  public:
    // Checks that `listener` is a listening AF_UNIX stream socket bound to `expected_name`.
    static std::expected<void, halvern_sys::IoError> check_listener(int listener,
                                                                    std::string_view expected_name);

    // Accepts one connection (non-blocking, close-on-exec) with the peer's credentials.
    static std::expected<ServiceConnection, halvern_sys::IoError> accept_from(int listener);

    int fd() const { return socket_.get(); }
    const PeerCredentials& peer() const { return peer_; }

    // A complete request when one is available, nothing when it would block; an error once the
    // peer has gone ("connection aborted") or broke the framing.
    std::expected<std::optional<ReceivedMessage>, halvern_sys::IoError> receive_available();
    // Waits for the next request until the deadline ("timed out").
    std::expected<ReceivedMessage, halvern_sys::IoError> receive(
        const halvern_text::Deadline& deadline);
    // Answers request `request_id` with `reply`.
    std::expected<void, halvern_sys::IoError> reply(std::uint64_t request_id,
                                                    const Dictionary& reply,
                                                    const halvern_text::Deadline& deadline);

  private:
    ServiceConnection(halvern_sys::UniqueFd socket, PeerCredentials peer)
        : socket_(std::move(socket)), peer_(peer) {}

    halvern_sys::UniqueFd socket_;
    PeerCredentials peer_;
    MessageReader reader_;
};

}  // namespace halvern_platform::xpc
