#pragma once

#include <string>

#include "halvern_network_proxy/resolver.hpp"
#include "halvern_sys_testing/temporary_directory.hpp"

namespace halvern_test {

// DNS settings of the test's own: names come from the given hosts text or are literals, and the
// only name server is on loopback, so this machine's DNS is never asked.
class LoopbackDns {
  public:
    explicit LoopbackDns(const std::string& hosts = "") {
        source_.resolv_conf_path = directory_.write("resolv.conf", "nameserver 127.0.0.1\n");
        source_.hosts_path = directory_.write("hosts", hosts);
    }

    const halvern_network_proxy::resolver::DnsConfigurationSource& source() const {
        return source_;
    }

  private:
    halvern_sys::testing::TemporaryDirectory directory_;
    halvern_network_proxy::resolver::DnsConfigurationSource source_;
};

}  // namespace halvern_test
