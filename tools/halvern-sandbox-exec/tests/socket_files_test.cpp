// Tests of telling the file a Unix socket is bound to.
#include "socket_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "halvern_sys/unique_fd.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"

namespace {

using halvern_sandbox_exec::bound_file;
using halvern_sandbox_exec::names_file;
using halvern_sys::UniqueFd;

UniqueFd unix_socket() {
    return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

bool bind_to(int socket, const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The socket's own file is told apart from another socket's file of the same directory, and
// from a socket bound to no path.
TEST(SocketFiles, TellsTheFileASocketIsBoundTo) {
    halvern_sys::testing::TemporaryDirectory dir;
    const UniqueFd first = unix_socket();
    const UniqueFd second = unix_socket();
    const auto unbound = bound_file(first.get());
    ASSERT_TRUE(unbound) << unbound.error();
    EXPECT_FALSE(unbound->bound);
    ASSERT_TRUE(bind_to(first.get(), dir.join("first.sock")));
    ASSERT_TRUE(bind_to(second.get(), dir.join("second.sock")));
    const auto file = bound_file(first.get());
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(file->bound);
    const UniqueFd directory(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(names_file(directory.get(), "first.sock", *file));
    EXPECT_FALSE(names_file(directory.get(), "second.sock", *file));
    EXPECT_FALSE(names_file(directory.get(), "missing.sock", *file));
    EXPECT_FALSE(names_file(directory.get(), "first.sock", *unbound));
}

}  // namespace
