// The factories and texts of the network error.
#include "halvern_macos/network/error.hpp"

#include "halvern_sys/kind_text.hpp"

namespace halvern_macos::error {
namespace {

using halvern_policy::network::UnixSocketMode;

// Supplies the text for the {mode} placeholder of the UnixSocketPolicy message. The switch has no
// default, so a compiler that warns about unhandled enumerators points here when a mode is added.
std::string_view mode_debug_name(UnixSocketMode mode) {
    switch (mode) {
        case UnixSocketMode::Disabled:
            return "Disabled";
        case UnixSocketMode::Enabled:
            return "Enabled";
        case UnixSocketMode::Restricted:
            return "Restricted";
    }
    // Reached only when the value matches none of the enumerators, so that every path returns a
    // string.
    return "Disabled";
}

using Kind = MacosNetworkError::Kind;

// BackendContract is transparent: its contract error's message unchanged.
constexpr auto kTexts = std::to_array<halvern_sys::KindText<Kind>>({
    {Kind::BackendContract, "BackendContract", "{inner}"},
    {Kind::ExternalOwnership, "ExternalOwnership",
     "external network ownership is not a local macOS backend mode"},
    {Kind::UnixSocketPolicy, "UnixSocketPolicy",
     "macOS pathname Unix-socket policy is not representable: {mode}"},
    {Kind::Gateway, "Gateway", "failed to create the per-instance macOS network gateway: {inner}"},
    {Kind::Listener, "Listener", "failed to bind the per-instance macOS gateway ingress: {inner}"},
    {Kind::RuntimeConstruction, "RuntimeConstruction",
     "failed to construct the macOS network gateway runtime: {inner}"},
    {Kind::ListenerRegistration, "ListenerRegistration",
     "failed to register the macOS network gateway listener: {inner}"},
    {Kind::ThreadSpawn, "ThreadSpawn", "failed to start the macOS network gateway thread: {inner}"},
    {Kind::RuntimeListener, "RuntimeListener", "macOS network gateway listener failed: {inner}"},
    {Kind::StartupChannelClosed, "StartupChannelClosed",
     "macOS network gateway startup channel closed"},
    {Kind::StartupTimeout, "StartupTimeout",
     "macOS network gateway did not report readiness within {timeout_ms} ms"},
    {Kind::RuntimeStopped, "RuntimeStopped", "macOS network gateway stopped unexpectedly"},
    {Kind::RuntimeShutdownTimeout, "RuntimeShutdownTimeout",
     "macOS network gateway did not shut down within {timeout_ms} ms"},
    {Kind::RuntimePanicked, "RuntimePanicked", "macOS network gateway runtime panicked"},
});
// The names listed here are the placeholders the texts may use, and message() passes a field for
// each of them. A text with a new placeholder needs its name here and a field there.
static_assert(halvern_sys::well_formed(kTexts, {"inner", "mode", "timeout_ms"}));

}  // namespace

// Shared by the factories whose cause is an I/O error. The kind passed in should have {inner} in
// its text, since that is where the source's message appears.
MacosNetworkError MacosNetworkError::with_io(Kind kind, halvern_sys::IoError source) {
    MacosNetworkError error(kind);
    error.io_source_ = std::move(source);
    return error;
}

MacosNetworkError MacosNetworkError::gateway(halvern_network_proxy::GatewayError source) {
    MacosNetworkError error(Kind::Gateway);
    error.gateway_source_ = std::move(source);
    return error;
}

// Covers the whole of bind_listener: opening the socket, duplicating it for the reservation and
// reading its port.
MacosNetworkError MacosNetworkError::listener(halvern_sys::IoError source) {
    return with_io(Kind::Listener, std::move(source));
}

MacosNetworkError MacosNetworkError::runtime_construction(halvern_sys::IoError source) {
    return with_io(Kind::RuntimeConstruction, std::move(source));
}

// Made on the gateway thread when the acceptor refuses the descriptor, and carried to the starting
// thread as the readiness message.
MacosNetworkError MacosNetworkError::listener_registration(halvern_sys::IoError source) {
    return with_io(Kind::ListenerRegistration, std::move(source));
}

MacosNetworkError MacosNetworkError::thread_spawn(halvern_sys::IoError source) {
    return with_io(Kind::ThreadSpawn, std::move(source));
}

// Comes from the accept loop, after readiness was reported, so it reaches the owner through the
// thread's outcome and not through the start call.
MacosNetworkError MacosNetworkError::runtime_listener(halvern_sys::IoError source) {
    return with_io(Kind::RuntimeListener, std::move(source));
}

MacosNetworkError MacosNetworkError::startup_timeout(uint128 timeout_ms) {
    MacosNetworkError error(Kind::StartupTimeout);
    error.timeout_ms_ = timeout_ms;
    return error;
}

// The limit is in milliseconds, as the text prints it: the runtime's 5 second limit arrives as
// 5000 and reads "did not shut down within 5000 ms".
MacosNetworkError MacosNetworkError::runtime_shutdown_timeout(uint128 timeout_ms) {
    MacosNetworkError error(Kind::RuntimeShutdownTimeout);
    error.timeout_ms_ = timeout_ms;
    return error;
}

std::string MacosNetworkError::message() const {
    // At most one inner error is set: the contract's, the gateway's or an I/O error.
    std::string inner;
    if (contract_) {
        inner = contract_->message();
    } else if (gateway_source_) {
        inner = gateway_source_->message();
    } else if (io_source_) {
        inner = io_source_->message();
    }
    // Every field is passed whatever the kind, and the kind's text decides which ones show. For
    // StartupChannelClosed none does, while BackendContract consists of the inner message alone.
    return halvern_sys::render(kTexts, kind_, halvern_sys::field("inner", inner),
                               halvern_sys::field("mode", mode_debug_name(mode_)),
                               halvern_sys::field("timeout_ms", timeout_ms_));
}

}  // namespace halvern_macos::error
