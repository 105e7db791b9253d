#pragma once

// Profiles made by the project's own generator from real policies, so that the stand-in's reader
// and the generator are tested against each other and cannot drift apart.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "halvern_backend_api/backend.hpp"
#include "halvern_backend_api/request.hpp"
#include "halvern_command/command.hpp"
#include "halvern_command/environment.hpp"
#include "halvern_command/request.hpp"
#include "halvern_macos/filesystem/plan.hpp"
#include "halvern_macos/network/plan.hpp"
#include "halvern_macos/seatbelt/profile.hpp"
#include "halvern_policy/context.hpp"
#include "halvern_policy/sandbox_policy.hpp"
#include "halvern_policy_compose/compose.hpp"

namespace halvern_sandbox_exec::generated {

struct GeneratedProfile {
    std::string text;
    Definitions definitions;
    // The words between the program and "--": "-p", the text, one "-DNAME=VALUE" per definition.
    std::vector<std::string> words;
};

inline GeneratedProfile from_seatbelt(const halvern_macos::seatbelt::SeatbeltProfile& profile) {
    GeneratedProfile generated{profile.text, {}, {"-p", profile.text}};
    for (const auto& definition : profile.definitions) {
        generated.definitions.emplace(definition.name, definition.value);
        generated.words.push_back("-D" + definition.name + "=" + definition.value);
    }
    return generated;
}

// The generator's profile for two plans as they stand.
inline GeneratedProfile generate_from_plans(
    const halvern_macos::filesystem::MacosFilesystemPlan& filesystem,
    const halvern_macos::network::MacosNetworkPlan& network) {
    auto profile = halvern_macos::seatbelt::SeatbeltProfile::build(filesystem, network);
    EXPECT_TRUE(profile) << profile.error().message();
    return profile ? from_seatbelt(*profile) : GeneratedProfile{};
}

// A backend that declares every capability, as the macOS backend's preparation needs.
class EveryCapabilityBackend final : public halvern_backend_api::model::SandboxBackend {
  public:
    const halvern_backend_api::model::BackendIdentity& identity() const override {
        return identity_;
    }
    halvern_backend_api::model::BackendCapabilities capabilities() const override {
        halvern_backend_api::model::BackendCapabilities set;
        for (auto capability : halvern_backend_api::model::all_backend_capabilities()) {
            set.insert(capability);
        }
        return set;
    }

  private:
    halvern_backend_api::model::BackendIdentity identity_ =
        halvern_backend_api::model::BackendIdentity::create();
};

// What a launch runs under: `requested` composed under a ceiling that allows everything,
// prepared for the workspace roots and executable roots given, lowered onto the disk as the
// macOS backend does, and given the gateway `port` when the network is proxied.
inline GeneratedProfile generate_from_policy(
    const halvern_policy::SandboxPolicy& requested, const std::vector<std::string>& workspace_roots,
    std::optional<std::uint16_t> port = std::nullopt,
    const std::vector<std::string>& executable_roots = {}) {
    using namespace halvern_policy;
    SandboxPolicy open;
    open.filesystem.mode = filesystem::FilesystemMode::Unrestricted;
    open.filesystem.protected_relative_paths.clear();
    open.network.mode = network::NetworkMode::Enabled;
    open.network.domain_mode = network::DomainMode::Enabled;
    open.network.unix_socket_mode = network::UnixSocketMode::Enabled;
    open.network.local_network_access = true;
    const auto environment = halvern_command::environment::EnvironmentSpec::inherit_core();
    const halvern_policy_compose::PolicyCeiling ceiling{open, workspace_roots, environment,
                                                        std::nullopt};
    halvern_policy_compose::CompositionRequest composition{requested, environment, ceiling};
    composition.workspace_roots = workspace_roots;
    auto sandbox = halvern_policy_compose::compose::compose(std::move(composition));
    EXPECT_TRUE(sandbox) << sandbox.error().message();
    if (!sandbox) {
        return {};
    }
    PathResolutionContext runtime;
    for (const std::string& root : workspace_roots) {
        runtime = std::move(runtime).with_workspace_root(root).value();
    }
    for (const std::string& root : executable_roots) {
        runtime = std::move(runtime).with_executable_root(root).value();
    }
    runtime.current_directory = workspace_roots.empty() ? "/" : workspace_roots.front();
    const halvern_command::request::CommandRequest command{
        halvern_command::command::CommandSpec::create("/bin/true").value()};
    EveryCapabilityBackend backend;
    auto prepared =
        halvern_backend_api::model::BackendRequest(command, *sandbox).prepare_for(backend, runtime);
    EXPECT_TRUE(prepared) << prepared.error().message();
    if (!prepared) {
        return {};
    }
    auto filesystem = halvern_macos::filesystem::MacosFilesystemPlan::lower(backend, *prepared);
    EXPECT_TRUE(filesystem) << filesystem.error().message();
    auto network = halvern_macos::network::MacosNetworkPlan::lower(backend, *prepared);
    EXPECT_TRUE(network) << network.error().message();
    if (!filesystem || !network) {
        return {};
    }
    if (network->mode == halvern_macos::network::MacosNetworkPlan::Mode::Proxied) {
        network->ingress_port = port;
    }
    return generate_from_plans(*filesystem, *network);
}

// The whole network and every Unix socket, on the host's own network: a launch with it needs no
// namespace of its own, and its connects are judged by the supervisor.
inline halvern_policy::network::NetworkPolicy open_network() {
    namespace network_policy = halvern_policy::network;
    network_policy::NetworkPolicy network;
    network.mode = network_policy::NetworkMode::Enabled;
    network.domain_mode = network_policy::DomainMode::Enabled;
    network.unix_socket_mode = network_policy::UnixSocketMode::Enabled;
    network.local_network_access = true;
    return network;
}

}  // namespace halvern_sandbox_exec::generated
