#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "halvern_permissions/error.hpp"

namespace halvern_permissions {

// An enumeration with stable codes and names, usable like a plain enum
// (`PlatformId::Macos`, `switch`, comparison, ordering by code) and able to say its name.
// `Traits` declares the unscoped `Value` enum (enumerators in code order, from 0) and `names`.
template <typename Derived, typename Traits>
class Enumeration : public Traits {
  public:
    using Value = typename Traits::Value;

    // The value with code 0.
    constexpr Enumeration() = default;
    constexpr Enumeration(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    constexpr std::uint8_t code() const { return static_cast<std::uint8_t>(value_); }
    constexpr std::string_view name() const { return Traits::names[value_]; }
    constexpr std::string_view display_name() const requires requires { Traits::display_names; }
    { return Traits::display_names[value_]; }

    // The value whose name is exactly `text` (case-sensitive, untrimmed).
    static constexpr std::optional<Derived> from_name(std::string_view text) {
        for (std::size_t i = 0; i < Traits::names.size(); ++i) {
            if (Traits::names[i] == text) {
                return Derived(static_cast<Value>(i));
            }
        }
        return std::nullopt;
    }

  private:
    Value value_{};
};

namespace detail {

struct PlatformIdTraits {
    enum Value : std::uint8_t { Linux = 0, Macos = 1, Windows = 2 };
    static constexpr std::array<std::string_view, 3> names{"linux", "macos", "windows"};
};

struct FilesystemOperationTraits {
    enum Value : std::uint8_t { Read = 0, Write = 1, Deny = 2, MapExecutable = 3 };
    static constexpr std::array<std::string_view, 4> names{"read", "write", "deny",
                                                           "map-executable"};
};

struct PermissionScopeTraits {
    enum Value : std::uint8_t { Launch = 0, Session = 1, Persistent = 2 };
    static constexpr std::array<std::string_view, 3> names{"launch", "session", "persistent"};
    static constexpr std::array<std::string_view, 3> display_names{"Launch", "Session",
                                                                   "Persistent"};
};

struct PermissionModeTraits {
    enum Value : std::uint8_t {
        Disabled = 0,
        Preflight = 1,
        OnDemand = 2,
        PreflightAndOnDemand = 3
    };
    static constexpr std::array<std::string_view, 4> names{"disabled", "preflight", "on-demand",
                                                           "preflight-and-on-demand"};
    static constexpr std::array<std::string_view, 4> display_names{
        "Disabled", "Preflight", "OnDemand", "PreflightAndOnDemand"};
};

struct ApprovalPersistenceTraits {
    enum Value : std::uint8_t { Launch = 0, Session = 1, Persistent = 2 };
    static constexpr std::array<std::string_view, 3> names{"launch", "session", "persistent"};
};

struct ApprovalTimeoutActionTraits {
    enum Value : std::uint8_t { Deny = 0 };
    static constexpr std::array<std::string_view, 1> names{"deny"};
};

}  // namespace detail

// The target platform of a request.
class PlatformId : public Enumeration<PlatformId, detail::PlatformIdTraits> {
  public:
    using Enumeration::Enumeration;
};

// What a filesystem capability allows; codes 0 to 2 equal those of the policy's access modes.
class FilesystemOperation
    : public Enumeration<FilesystemOperation, detail::FilesystemOperationTraits> {
  public:
    using Enumeration::Enumeration;
};

// The lifetime of a grant; only persistent grants may be stored.
class PermissionScope : public Enumeration<PermissionScope, detail::PermissionScopeTraits> {
  public:
    using Enumeration::Enumeration;
    // Exactly "launch", "session" or "persistent"; anything else is InvalidScope.
    static std::expected<PermissionScope, PermissionError> parse(std::string_view text);
};

// The approval mode of a profile; preflight runs unless it is Disabled.
class PermissionMode : public Enumeration<PermissionMode, detail::PermissionModeTraits> {
  public:
    using Enumeration::Enumeration;
};

// A profile's persistence setting (distinct from PermissionScope, though named alike).
class ApprovalPersistence
    : public Enumeration<ApprovalPersistence, detail::ApprovalPersistenceTraits> {
  public:
    using Enumeration::Enumeration;
};

class ApprovalTimeoutAction
    : public Enumeration<ApprovalTimeoutAction, detail::ApprovalTimeoutActionTraits> {
  public:
    using Enumeration::Enumeration;
};

}  // namespace halvern_permissions
