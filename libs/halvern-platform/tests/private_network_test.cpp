/*
 * Checks a loopback listener that lives in a network namespace of its own while its caller stays
 * in the host's. The fixture makes a fresh listener for each of its tests and notes the port; the
 * tests then ask the socket for its namespace and look inside it. They enter it only from a
 * short-lived thread or a forked child, because setns on the test's own thread would move the
 * later tests too. The last test stands apart from the fixture and expects the call to be refused
 * without the capability.
 */
#include "halvern_platform/private_network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "halvern_network_proxy_testing/loopback.hpp"
#include "halvern_platform_testing/system_requirement.hpp"
#include "halvern_platform_testing/without_capability.hpp"

namespace {

using halvern_platform::listen_in_private_network;
using halvern_platform::socket_network_namespace;
using halvern_sys::UniqueFd;

// Returns the port in host byte order and records a failure if the socket is not bound to
// 127.0.0.1. These helpers use EXPECT because ASSERT works only in functions that return void.
std::uint16_t local_port(int socket) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    EXPECT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
    return ntohs(address.sin_port);
}

// The inode number of a namespace's file identifies it, so two descriptors with equal numbers
// refer to the same namespace.
ino_t namespace_inode(int namespace_fd) {
    struct stat metadata {};
    EXPECT_EQ(::fstat(namespace_fd, &metadata), 0);
    return metadata.st_ino;
}

// Goes through thread-self because a network namespace belongs to a thread; /proc/self would show
// the main thread's.
ino_t host_namespace_inode() {
    struct stat metadata {};
    EXPECT_EQ(::stat("/proc/thread-self/ns/net", &metadata), 0);
    return metadata.st_ino;
}

// On a listening socket POLLIN means that a connection waits to be accepted. A time-out (0) and a
// poll error (-1) both give false.
bool has_pending_connection(int listener, int wait_ms) {
    pollfd entry{listener, POLLIN, 0};
    return ::poll(&entry, 1, wait_ms) == 1;
}

class PrivateNetwork : public ::testing::Test {
  protected:
    void SetUp() override {
        auto made = listen_in_private_network();
        // Only EPERM counts as a missing facility. Any other error falls through to the assertion
        // and fails the test, so a real defect is not hidden by a skip.
        if (!made && made.error().os_code() == EPERM) {
            HALVERN_SKIP_WITHOUT_SYSTEM("making a network namespace needs CAP_SYS_ADMIN: " +
                                        made.error().message());
        }
        ASSERT_TRUE(made) << made.error().message();
        listener = std::move(*made);
        port = local_port(listener.get());
    }

    UniqueFd listener;
    std::uint16_t port = 0;
};

TEST_F(PrivateNetwork, ListensOnLoopbackInANamespaceOfItsOwn) {
    EXPECT_NE(port, 0);
    EXPECT_NE(::fcntl(listener.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(listener.get(), F_GETFL) & O_NONBLOCK, 0);
    int accepting = 0;
    socklen_t length = sizeof(accepting);
    // SO_ACCEPTCONN reads 1 only after listen, so a socket that was merely bound would not pass.
    ASSERT_EQ(::getsockopt(listener.get(), SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length), 0);
    EXPECT_EQ(accepting, 1);

    auto private_namespace = socket_network_namespace(listener.get());
    ASSERT_TRUE(private_namespace) << private_namespace.error().message();
    EXPECT_NE(::fcntl(private_namespace->get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(namespace_inode(private_namespace->get()), host_namespace_inode());
    // The caller stayed where it was.
    EXPECT_EQ(host_namespace_inode(), [] {
        struct stat metadata {};
        ::stat("/proc/self/ns/net", &metadata);
        return metadata.st_ino;
    }());

    // Two listeners, two namespaces.
    auto second = listen_in_private_network();
    // Both listeners stay open during the comparison and keep their namespaces alive, so an inode
    // number cannot be released by one and reused by the other.
    ASSERT_TRUE(second);
    EXPECT_NE(namespace_inode(socket_network_namespace(second->get())->get()),
              namespace_inode(private_namespace->get()));
}

TEST_F(PrivateNetwork, HoldsOnlyTheLoopbackInterfaceUp) {
    const UniqueFd private_namespace = std::move(socket_network_namespace(listener.get()).value());
    std::vector<std::string> names;
    short loopback_flags = 0;
    // A thread of its own enters the namespace and ends with it.
    std::thread([&] {
        // If this fails, the names stay empty and the flags zero, so both expectations after the
        // join fail.
        if (::setns(private_namespace.get(), CLONE_NEWNET) != 0) {
            return;
        }
        if (struct if_nameindex* interfaces = ::if_nameindex()) {
            // The array ends with an entry whose index is 0, not with a count.
            for (struct if_nameindex* entry = interfaces; entry->if_index != 0; ++entry) {
                names.emplace_back(entry->if_name);
            }
            ::if_freenameindex(interfaces);
        }
        // The ioctl needs a socket as its handle, and a socket belongs to the namespace its thread
        // was in when it was made, so it has to come after setns.
        const UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        if (::ioctl(control.get(), SIOCGIFFLAGS, &request) == 0) {
            loopback_flags = request.ifr_flags;
        }
    }).join();
    EXPECT_EQ(names, std::vector<std::string>{"lo"});
    EXPECT_NE(loopback_flags & IFF_UP, 0);
}

TEST_F(PrivateNetwork, IsReachableFromInsideItsNamespaceOnly) {
    // From the host's namespace nothing arrives: the port there is another socket, or none.
    halvern_test::connect_result(port);
    // The 200 ms give a stray connection time to show up before its absence is believed.
    EXPECT_FALSE(has_pending_connection(listener.get(), 200));

    // A child that enters the namespace through a duplicate of the listener connects.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int duplicate = ::fcntl(listener.get(), F_DUPFD_CLOEXEC, 3);
        // SIOCGSKNS returns a descriptor for the socket's namespace. Exit code 2 means the child
        // could not get in and 3 that it could not connect, so the status checked below tells
        // which step failed.
        const int namespace_fd = ::ioctl(duplicate, SIOCGSKNS);
        if (namespace_fd < 0 || ::setns(namespace_fd, CLONE_NEWNET) != 0) {
            ::_exit(2);
        }
        ::_exit(halvern_test::connect_result(port) == 0 ? 0 : 3);
    }
    // The kernel completes the connect from the listen backlog, so the child need not wait for the
    // accept below. The wait ends as soon as the connection arrives; ten seconds is only the
    // limit.
    EXPECT_TRUE(has_pending_connection(listener.get(), 10'000));
    const UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(accepted);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PrivateNetworkPrivilege, FailsWithTheOsErrorWithoutThePrivilege) {
    // The guard takes the capability from this thread alone and restores it at the end of the
    // scope, so the test expects the same refusal whether it runs as root or not.
    const halvern_platform_testing::WithoutCapability guard(CAP_SYS_ADMIN);
    auto refused = listen_in_private_network();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_code(), EPERM);
    EXPECT_EQ(refused.error().message(), "Operation not permitted (os error 1)");
}

}  // namespace
