#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "halvern_policy/access.hpp"

namespace halvern_policy::error {

// The one error of the policy model: every constructor, builder, check and decision of the
// policy types fails with it. Plain data: producing one never changes the value being checked.
class PolicyError {
  public:
    // In this order; layers above may switch on it.
    enum class Kind {
        EmptyPath,
        ExpectedAbsolute,
        ExpectedRelative,
        PathContainsNul,
        ParentTraversal,
        InvalidDomainPattern,
        ResolvedAddressMismatch,
        InvalidGlobPattern,
        UnsupportedGlobAccess,
        InvalidProtectedPath,
        InvalidContext,
        InvalidRule,
        InvalidLocalIpcEndpoint,
    };

    static PolicyError empty_path();
    static PolicyError expected_absolute(std::string path);
    static PolicyError expected_relative(std::string path);
    static PolicyError path_contains_nul(std::string path);
    static PolicyError parent_traversal(std::string path);
    static PolicyError invalid_domain_pattern(std::string pattern);
    // `address` is the display text of the socket address ("192.0.2.1:443",
    // "[2001:db8::1]:443"), formatted by the network layer that owns socket addresses.
    static PolicyError resolved_address_mismatch(std::string literal, std::string address);
    static PolicyError invalid_glob_pattern(std::string pattern, std::string reason);
    static PolicyError unsupported_glob_access(AccessMode access);
    static PolicyError invalid_protected_path(std::string path, std::string reason);
    static PolicyError invalid_context(std::string message);
    static PolicyError invalid_rule(std::string message);
    static PolicyError invalid_local_ipc_endpoint(std::string endpoint, std::string reason);

    Kind kind() const { return kind_; }

    // Fields, by variant. Each accessor gives the empty text for variants without that field.
    const std::string& path() const;  // ExpectedAbsolute .. ParentTraversal, InvalidProtectedPath
    const std::string& pattern() const;            // InvalidDomainPattern, InvalidGlobPattern
    const std::string& literal() const;            // ResolvedAddressMismatch
    const std::string& address() const;            // ResolvedAddressMismatch
    const std::string& reason() const;             // InvalidGlobPattern, InvalidProtectedPath,
                                                   // InvalidLocalIpcEndpoint
    const std::string& endpoint() const;           // InvalidLocalIpcEndpoint
    AccessMode access() const { return access_; }  // UnsupportedGlobAccess

    // The fixed English text, with paths shown as lossy UTF-8 and {:?} values quoted. For
    // InvalidContext and InvalidRule it is the carried message alone.
    std::string message() const;

    // The variant name followed by its field names and values, for debugging.
    std::string debug_string() const;

    bool operator==(const PolicyError&) const = default;

  private:
    PolicyError(Kind kind, std::string first = {}, std::string second = {})
        : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

    Kind kind_;
    // The variant's text fields in their declared order: path / pattern / literal / endpoint /
    // message first, then reason / address.
    std::string first_;
    std::string second_;
    AccessMode access_ = AccessMode::Read;
};

}  // namespace halvern_policy::error

namespace halvern_policy {
using error::PolicyError;
}
