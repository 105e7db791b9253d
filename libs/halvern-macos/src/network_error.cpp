/*
 * Turns a network lowering error into text, chosen by its kind; only the Unix-socket kind adds a
 * detail, the mode it was created with.
 */
#include "halvern_macos/network_error.hpp"

#include <fmt/format.h>

namespace halvern_macos::error {
namespace {

using halvern_policy::network::UnixSocketMode;

std::string_view mode_debug_name(UnixSocketMode mode) {
    switch (mode) {
        case UnixSocketMode::Disabled:
            return "Disabled";
        case UnixSocketMode::Enabled:
            return "Enabled";
        case UnixSocketMode::Restricted:
            return "Restricted";
    }
    return "Disabled";
}

}  // namespace

std::string MacosNetworkError::message() const {
    switch (kind_) {
        // This kind yields an empty string, so a caller that prints the message must cope with
        // having no text.
        case Kind::BackendContract:
            return {};
        case Kind::ExternalOwnership:
            return "external network ownership is not a local macOS backend mode";
        // With a stored mode of Enabled the text ends in ": Enabled".
        case Kind::UnixSocketPolicy:
            return fmt::format("macOS pathname Unix-socket policy is not representable: {}",
                               mode_debug_name(mode_));
    }
    return {};
}

}  // namespace halvern_macos::error
