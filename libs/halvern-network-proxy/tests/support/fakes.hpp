/*
 * Stands in for name resolution and network policy through public fields that a test sets
 * beforehand and reads afterwards. The resolver posts its scripted result to the io_context, so a
 * handler runs only while that context is being run, whereas the policy answers within the call.
 * Nothing here is locked, so fields must not be changed while another thread uses them.
 */
#pragma once

// Test doubles for the gateway's two collaborators: a resolver that answers from a script and a
// policy whose answers each test sets.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <map>
#include <memory>

#include "halvern_network_proxy/network_authorizer.hpp"
#include "halvern_network_proxy/resolver.hpp"

namespace halvern_test {

using namespace halvern_network_proxy;

class FakeResolver final : public resolver::NetworkResolver {
  public:
    // None: the lookup never answers.
    std::optional<resolver::ResolveResult> answer;
    int calls = 0;
    // The judge of the last lookup, for a test to put names to.
    resolver::NameJudge may_ask;

    std::unique_ptr<resolver::ResolveOperation> resolve(boost::asio::io_context& context,
                                                        std::string, std::uint16_t,
                                                        resolver::NameJudge judge,
                                                        resolver::ResolveHandler handler) override {
        ++calls;
        may_ask = std::move(judge);
        auto operation = std::make_unique<Operation>();
        // The result is copied now, so changing the script later does not affect a lookup already
        // started. Posting keeps the handler from running inside resolve(), before the caller
        // holds the operation.
        if (answer) {
            auto alive = operation->alive;
            boost::asio::post(context,
                              [alive, handler = std::move(handler), result = *answer]() mutable {
                                  if (*alive) {
                                      handler(std::move(result));
                                  }
                              });
        }
        return operation;
    }

  private:
    struct Operation final : resolver::ResolveOperation {
        // Shared with the posted lambda, which can outlive the operation. Destroying the operation
        // cancels the lookup: the lambda still runs, but finds false and leaves the handler
        // uncalled.
        std::shared_ptr<bool> alive = std::make_shared<bool>(true);
        ~Operation() override { *alive = false; }
    };
};

class FakePolicy final : public NetworkAuthorizer {
  public:
    EffectiveNetworkMode network_mode = EffectiveNetworkMode::Enabled;
    std::function<std::expected<NameDecision, GatewayError>(std::string_view)> name =
        [](std::string_view) { return NameDecision::Allow; };
    // By position of the address in the target; Allowed when absent.
    std::map<std::size_t, ConnectionDecision::Kind> address_decisions;
    // Mutable because the overridden methods that count are const.
    mutable int name_calls = 0;
    mutable int address_calls = 0;

    EffectiveNetworkMode mode() const override { return network_mode; }

    std::expected<NameDecision, GatewayError> decision_for_domain(
        std::string_view host) const override {
        ++name_calls;
        return name(host);
    }

    std::expected<AuthorizedTarget, GatewayError> resolved_target(
        std::string_view host, const std::vector<SocketAddress>& addresses) const override {
        // Keeps the first of equal addresses, in order: a, b, a becomes a, b. Keys of
        // address_decisions refer to this shortened list, so 1 means b.
        AuthorizedTarget target{std::string(host), {}, {}};
        for (const auto& address : addresses) {
            if (std::find(target.addresses.begin(), target.addresses.end(), address) ==
                target.addresses.end()) {
                target.addresses.push_back(address);
            }
        }
        return target;
    }

    std::expected<ConnectionDecision, GatewayError> authorize_connection(
        const AuthorizedTarget& target, const SocketAddress& address) const override {
        ++address_calls;
        // An address missing from the target gets the position one past the end, and so is allowed
        // unless a test set a decision for that position.
        const auto position = static_cast<std::size_t>(
            std::find(target.addresses.begin(), target.addresses.end(), address) -
            target.addresses.begin());
        const auto found = address_decisions.find(position);
        const auto kind =
            found == address_decisions.end() ? ConnectionDecision::Kind::Allowed : found->second;
        return ConnectionDecision{kind, address};
    }
};

}  // namespace halvern_test
