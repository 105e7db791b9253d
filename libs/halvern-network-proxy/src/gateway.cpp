/*
 * Creates the gateway and the pieces its connections share: the ingress key with its preamble, and
 * the count of connection permits. Construction first checks that the policy mode is one the
 * gateway can enforce, then draws a fresh random key and puts everything into one shared, constant
 * inner object. The preamble is a fixed prefix followed by the key, and the same layout is used to
 * build it and to check it.
 */
#include "halvern_network_proxy/gateway.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "halvern_sys/try.hpp"

namespace halvern_network_proxy::authentication {

namespace {
// preamble() and matches() both take the key's offset from this array's size, so its length must
// stay in step with kPreambleBytes.
constexpr std::array<std::uint8_t, 5> kMagicAndVersion = {'H', 'V', 'N', 'P', 1};
}

bool constant_time_equal(const std::array<std::uint8_t, kKeyBytes>& a,
                         const std::array<std::uint8_t, kKeyBytes>& b) {
    // volatile keeps the compiler from turning the loop into an early-exit comparison.
    volatile std::uint8_t difference = 0;
    // Visits every byte and gathers the differences with OR, so the running time does not tell
    // where the keys differ. Bytes 0x5A and 0x5B leave 0x01, which no later byte can clear.
    for (std::size_t i = 0; i < kKeyBytes; ++i) {
        difference = difference | static_cast<std::uint8_t>(a[i] ^ b[i]);
    }
    return difference == 0;
}

std::expected<GatewayIngressKey, int> GatewayIngressKey::generate() {
    std::array<std::uint8_t, kKeyBytes> bytes{};
    // getentropy accepts at most 256 bytes a call and reports failure through errno, which is read
    // at once.
    if (::getentropy(bytes.data(), bytes.size()) != 0) {
        return std::unexpected(errno);
    }
    return GatewayIngressKey(bytes);
}

std::array<std::uint8_t, kPreambleBytes> GatewayIngressKey::preamble() const {
    std::array<std::uint8_t, kPreambleBytes> result{};
    std::memcpy(result.data(), kMagicAndVersion.data(), kMagicAndVersion.size());
    std::memcpy(result.data() + kMagicAndVersion.size(), bytes_.data(), bytes_.size());
    return result;
}

bool GatewayIngressKey::matches(const std::array<std::uint8_t, kPreambleBytes>& received) const {
    // The prefix is a fixed constant and not key material, so an ordinary early-exit comparison
    // will do for it.
    if (std::memcmp(received.data(), kMagicAndVersion.data(), kMagicAndVersion.size()) != 0) {
        return false;
    }
    std::array<std::uint8_t, kKeyBytes> key{};
    std::memcpy(key.data(), received.data() + kMagicAndVersion.size(), key.size());
    return constant_time_equal(key, bytes_);
}

}  // namespace halvern_network_proxy::authentication

namespace halvern_network_proxy::gateway {

std::optional<ConnectionPermits::Permit> ConnectionPermits::try_acquire(
    const std::shared_ptr<ConnectionPermits>& permits) {
    // Never waits: with no permit left the caller gets nullopt, and the count cannot drop below
    // zero.
    if (permits->available_ == 0) {
        return std::nullopt;
    }
    --permits->available_;
    return Permit(permits);
}

std::expected<NetworkGateway, GatewayError> NetworkGateway::with_system_resolver(
    std::shared_ptr<const NetworkAuthorizer> policy, const GatewayConfig& config,
    const resolver::DnsConfigurationSource& dns_source) {
    auto system_resolver =
        HALVERN_TRY(resolver::SystemResolver::create(dns_source), [](std::string reason) {
            return GatewayError::resolver_initialization(
                halvern_sys::IoError::other(std::move(reason)));
        });
    return with_resolver(std::move(system_resolver), std::move(policy), config);
}

std::expected<NetworkGateway, GatewayError> NetworkGateway::with_resolver(
    std::shared_ptr<resolver::NetworkResolver> resolver,
    std::shared_ptr<const NetworkAuthorizer> policy, const GatewayConfig& config) {
    // Only Enabled goes on. The other modes are refused before a key is drawn.
    switch (policy->mode()) {
        case EffectiveNetworkMode::Enabled:
            break;
        case EffectiveNetworkMode::Disabled:
            return std::unexpected(GatewayError::unsupported_policy(
                error::UnsupportedNetworkRequirement::DisabledMode));
        case EffectiveNetworkMode::External:
            return std::unexpected(GatewayError::unsupported_policy(
                error::UnsupportedNetworkRequirement::ExternalMode));
    }
    const auto key = HALVERN_TRY(GatewayIngressKey::generate(), [](int code) {
        return GatewayError::authentication_key_generation(halvern_sys::IoError::from_os(code));
    });
    // The inner object is const, yet the permit count must change; holding it through a shared
    // pointer allows that.
    auto inner = std::make_shared<const GatewayInner>(GatewayInner{
        std::move(resolver),
        std::move(policy),
        config,
        std::make_shared<ConnectionPermits>(config.max_concurrent_connections),
        key,
    });
    return NetworkGateway(std::move(inner));
}

}  // namespace halvern_network_proxy::gateway
