/*
 * Answers the gateway's questions about names, resolved targets and single connections by asking
 * the composed policy and translating its results. Each question has its own map of kept answers,
 * and the three maps share one mutex and one size limit; on a miss the matching evaluate function
 * does the work. The questions build on each other: resolved_target stores the policy's own target
 * inside its result, and authorize_connection needs that object back to judge an address. The
 * closing overload builds a gateway around such an authorizer.
 */
#include "halvern_network_proxy/effective_policy.hpp"

#include <sys/socket.h>

#include "halvern_network_proxy/gateway.hpp"
#include "halvern_sys/try.hpp"

namespace halvern_network_proxy {

namespace compose = halvern_policy_compose::network;
using halvern_policy::network::ResolvedNetworkTarget;

namespace {

// The composition layer's error, carried by its message.
constexpr auto as_policy_evaluation = [](const auto& error) {
    return GatewayError::policy_evaluation(error.message());
};

// Appends the address in its kernel form: every field the address has, so that two different
// addresses never share a key.
void append_address(std::string& key, const SocketAddress& address) {
    sockaddr_storage storage;
    const unsigned length = to_sockaddr(address, storage);
    // The length goes first so that the bytes of neighbouring addresses, 16 for IPv4 and 28 for
    // IPv6, cannot be split in two ways.
    key.push_back(static_cast<char>(length));
    key.append(reinterpret_cast<const char*>(&storage), length);
}

std::string target_key(std::string_view host, const std::vector<SocketAddress>& addresses) {
    std::string key(host);
    // The zero byte ends the host, so its text cannot run into the address bytes. The order of
    // addresses is part of the key: the same set in another order is simply evaluated again.
    key.push_back('\0');
    for (const SocketAddress& address : addresses) {
        append_address(key, address);
    }
    return key;
}

// A zone's interface is looked up whenever a request is judged (interfaces come and go), so the
// answers for a zoned literal are never kept.
bool is_zoned(std::string_view host) {
    return host.find('%') != std::string_view::npos;
}

// The kept answer to `key`, or `evaluate`'s, kept for the next time.
template <typename Value, typename Evaluate>
Value remembered(std::mutex& mutex, std::unordered_map<std::string, Value>& answers,
                 std::string key, std::size_t limit, Evaluate evaluate) {
    {
        const std::lock_guard lock(mutex);
        if (const auto found = answers.find(key); found != answers.end()) {
            return found->second;
        }
    }
    // Evaluated without the lock, so a slow policy does not hold up other threads. Two threads may
    // then evaluate the same key; emplace keeps the first answer stored, and each thread returns
    // its own.
    Value value = evaluate();
    const std::lock_guard lock(mutex);
    // A full map is emptied rather than trimmed. That costs only repeated evaluation and keeps the
    // map within its limit.
    if (answers.size() >= limit) {
        answers.clear();
    }
    // The value is a std::expected, so a failed evaluation is kept too and returned again for the
    // same key.
    answers.emplace(std::move(key), value);
    return value;
}

}  // namespace

EffectiveNetworkMode EffectiveNetworkAuthorizer::mode() const {
    switch (policy_.requirements().mode) {
        case compose::NetworkRequirements::kEnabled:
            return EffectiveNetworkMode::Enabled;
        case compose::NetworkRequirements::kExternal:
            return EffectiveNetworkMode::External;
        // A mode that is neither of the two above counts as disabled.
        default:
            return EffectiveNetworkMode::Disabled;
    }
}

std::expected<NameDecision, GatewayError> EffectiveNetworkAuthorizer::decision_for_domain(
    std::string_view host) const {
    if (is_zoned(host)) {
        return evaluate_domain(host);
    }
    return remembered(answers_.mutex, answers_.names, std::string(host), Answers::kMaxEntries,
                      [&] { return evaluate_domain(host); });
}

std::expected<NameDecision, GatewayError> EffectiveNetworkAuthorizer::evaluate_domain(
    std::string_view host) const {
    const auto decision = HALVERN_TRY(policy_.decision_for_domain(host), as_policy_evaluation);
    switch (decision) {
        case compose::NetworkDecision::Allow:
            return NameDecision::Allow;
        case compose::NetworkDecision::External:
            return NameDecision::External;
        // Whatever is not explicitly Allow or External is denied, so a decision added to the
        // policy later would refuse until it is handled here.
        default:
            return NameDecision::Deny;
    }
}

std::expected<AuthorizedTarget, GatewayError> EffectiveNetworkAuthorizer::resolved_target(
    std::string_view host, const std::vector<SocketAddress>& addresses) const {
    if (is_zoned(host)) {
        return evaluate_target(host, addresses);
    }
    return remembered(answers_.mutex, answers_.targets, target_key(host, addresses),
                      Answers::kMaxEntries, [&] { return evaluate_target(host, addresses); });
}

std::expected<AuthorizedTarget, GatewayError> EffectiveNetworkAuthorizer::evaluate_target(
    std::string_view host, const std::vector<SocketAddress>& addresses) const {
    // A target the policy cannot build gets its own error, distinct from a failed evaluation.
    auto target = HALVERN_TRY(
        ResolvedNetworkTarget::create(host, addresses),
        [](const auto& error) { return GatewayError::invalid_resolved_target(error.message()); });
    // Host and addresses are read from the target, not from the arguments, so they are in the
    // policy's own form. This must come before the move below.
    AuthorizedTarget result{target.host(), target.addresses(), {}};
    result.policy_target = std::move(target);
    return result;
}

std::expected<ConnectionDecision, GatewayError> EffectiveNetworkAuthorizer::authorize_connection(
    const AuthorizedTarget& target, const SocketAddress& address) const {
    const auto* resolved = std::any_cast<ResolvedNetworkTarget>(&target.policy_target);
    // The cast gives null when policy_target is empty or holds another type, as in a target not
    // made by evaluate_target; such a target is denied.
    if (resolved == nullptr) {
        return ConnectionDecision{ConnectionDecision::Kind::Denied, std::nullopt};
    }
    if (is_zoned(resolved->host())) {
        return evaluate_connection(*resolved, address);
    }
    // Keyed by the policy's own form of the target: that is all the policy looks at.
    std::string key = target_key(resolved->host(), resolved->addresses());
    // Marks where the target's list ends and the judged address begins. No address has length 1,
    // so this byte cannot be taken for the start of another listed address.
    key.push_back('\1');
    append_address(key, address);
    return remembered(answers_.mutex, answers_.connections, std::move(key), Answers::kMaxEntries,
                      [&] { return evaluate_connection(*resolved, address); });
}

std::expected<ConnectionDecision, GatewayError> EffectiveNetworkAuthorizer::evaluate_connection(
    const ResolvedNetworkTarget& resolved, const SocketAddress& address) const {
    const auto decision =
        HALVERN_TRY(policy_.authorize_connection(resolved, address), as_policy_evaluation);
    switch (decision.kind()) {
        case compose::ConnectionDecision::Kind::Allowed:
            // Only an allowed decision carries an address, and that is the one connect_authorized
            // connects to; callers must check the kind before reading it.
            return ConnectionDecision{ConnectionDecision::Kind::Allowed, decision.address()};
        case compose::ConnectionDecision::Kind::External:
            return ConnectionDecision{ConnectionDecision::Kind::External, std::nullopt};
        default:
            return ConnectionDecision{ConnectionDecision::Kind::Denied, std::nullopt};
    }
}

}  // namespace halvern_network_proxy

namespace halvern_network_proxy::gateway {

// Takes the bare policy, wraps it in a shared authorizer and forwards to the overload that accepts
// one, so the kept answers live as long as that authorizer.
std::expected<NetworkGateway, GatewayError> NetworkGateway::with_system_resolver(
    halvern_policy_compose::network::EffectiveNetworkPolicy policy, const GatewayConfig& config,
    const resolver::DnsConfigurationSource& dns_source) {
    return with_system_resolver(
        std::make_shared<const EffectiveNetworkAuthorizer>(std::move(policy)), config, dns_source);
}

}  // namespace halvern_network_proxy::gateway
