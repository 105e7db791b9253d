#include "halvern_backend_api/contract_error.hpp"

#include <fmt/format.h>

#include <cassert>
#include <string_view>

#include "halvern_text/quote.hpp"

namespace halvern_backend_api::model {

namespace {

using Kind = BackendContractError::Kind;
using halvern_text::quote;

constexpr std::string_view kKindNames[] = {
    "UnsupportedCapability",      "CommandEnvironmentMismatch",     "InvalidRuntimeContext",
    "EnvironmentPreparation",     "FilesystemEvaluation",           "WorkingDirectoryDenied",
    "WorkingDirectoryResolution", "MissingRuntimeCurrentDirectory", "NetworkEvaluation",
    "BackendIdentityMismatch",    "BackendCapabilitiesMismatch",
};

bool wraps_source(Kind kind) {
    return kind == Kind::InvalidRuntimeContext || kind == Kind::EnvironmentPreparation ||
           kind == Kind::FilesystemEvaluation || kind == Kind::NetworkEvaluation;
}

bool carries_path(Kind kind) {
    return kind == Kind::WorkingDirectoryDenied || kind == Kind::WorkingDirectoryResolution;
}

}  // namespace

BackendContractError BackendContractError::unsupported_capability(BackendCapability capability) {
    BackendContractError error(Kind::UnsupportedCapability);
    error.capability_ = capability;
    return error;
}

BackendContractError BackendContractError::of(Kind kind) {
    assert(kind != Kind::UnsupportedCapability && !wraps_source(kind) && !carries_path(kind));
    return BackendContractError(kind);
}

BackendContractError BackendContractError::wrapping(Kind kind, CompositionError source) {
    assert(wraps_source(kind));
    BackendContractError error(kind);
    error.source_ = std::move(source);
    return error;
}

BackendContractError BackendContractError::with_path(Kind kind, std::string path) {
    assert(carries_path(kind));
    BackendContractError error(kind);
    error.path_ = std::move(path);
    return error;
}

std::string BackendContractError::message() const {
    switch (kind_) {
        case Kind::UnsupportedCapability:
            return fmt::format("backend cannot safely enforce required capability: {}",
                               to_text(capability_));
        case Kind::CommandEnvironmentMismatch:
            return "command environment does not match the composed requested environment";
        case Kind::InvalidRuntimeContext:
            return "invalid backend runtime context: " + source_->message();
        case Kind::EnvironmentPreparation:
            return "environment preparation failed: " + source_->message();
        case Kind::FilesystemEvaluation:
            return "filesystem policy evaluation failed: " + source_->message();
        case Kind::WorkingDirectoryDenied:
            return fmt::format("working directory {} is denied by the effective filesystem policy",
                               quote(path_));
        case Kind::WorkingDirectoryResolution:
            return fmt::format("relative working directory {} requires a runtime current directory",
                               quote(path_));
        case Kind::MissingRuntimeCurrentDirectory:
            return "runtime current directory is required for backend preflight";
        case Kind::NetworkEvaluation:
            return "network policy evaluation failed: " + source_->message();
        case Kind::BackendIdentityMismatch:
            return "prepared backend request belongs to a different backend instance";
        case Kind::BackendCapabilitiesMismatch:
            return "backend capabilities changed after request preparation";
    }
    return {};
}

std::string BackendContractError::debug_string() const {
    const std::string_view name = kKindNames[static_cast<std::size_t>(kind_)];
    if (kind_ == Kind::UnsupportedCapability) {
        return fmt::format("{}({})", name, debug_name(capability_));
    }
    if (wraps_source(kind_)) {
        return fmt::format("{}({})", name, source_->debug_string());
    }
    if (carries_path(kind_)) {
        return fmt::format("{} {{ path: {} }}", name, quote(path_));
    }
    return std::string(name);
}

}  // namespace halvern_backend_api::model
