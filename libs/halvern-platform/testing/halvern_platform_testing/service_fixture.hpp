#pragma once

// Test support: a service on a fresh abstract name, served by a thread of the test's process.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "halvern_platform/xpc_service.hpp"
#include "halvern_platform_testing/scratch_cgroup.hpp"
#include "halvern_sys/unique_fd.hpp"
#include "halvern_text/duration.hpp"

namespace halvern_platform_testing {

class ServiceFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        name = service_name();
        auto socket = halvern_platform::xpc::listen_on_service(name);
        ASSERT_TRUE(socket) << socket.error().message();
        listener = std::move(*socket);
    }
    void TearDown() override {
        if (server.joinable()) {
            server.join();
        }
    }

    // The abstract name to listen on; a fresh one unless a test needs a particular form.
    virtual std::string service_name() { return unique_name("halvern-xpc-test"); }

    // Accepts one connection on the thread and hands it to `body`.
    template <typename Serve>
    void serve(Serve body) {
        server = std::thread([this, body] {
            auto connection = halvern_platform::xpc::ServiceConnection::accept_from(listener.get());
            ASSERT_TRUE(connection) << connection.error().message();
            body(*connection);
        });
    }

    static halvern_text::Deadline soon() {
        return halvern_text::Deadline::after(halvern_text::Duration::from_secs(10));
    }

    std::string name;
    halvern_sys::UniqueFd listener;
    std::thread server;
};

}  // namespace halvern_platform_testing
