#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvern_policy/error.hpp"
#include "halvern_policy/glob.hpp"
#include "halvern_policy/ip.hpp"

// Domain patterns: their canonical text, their compiled matcher, and the canonical form of a
// host that decisions compare against them.
namespace halvern_policy::network {

// The compiled form of a canonical domain pattern. Immutable; copies are independent.
class DomainMatcher {
  public:
    enum class Kind {
        Any,     // "*": every host
        Glob,    // one domain glob over the whole host
        Labels,  // "*.suffix" or "**.suffix": one domain glob per suffix label
    };

    static DomainMatcher any() { return DomainMatcher(Kind::Any, {}, false); }
    static DomainMatcher whole_host(glob::GlobMatcher matcher) {
        return DomainMatcher(Kind::Glob, {std::move(matcher)}, false);
    }
    // `apex`: the bare suffix matches too (the "**." form).
    static DomainMatcher labels(std::vector<glob::GlobMatcher> labels, bool apex) {
        return DomainMatcher(Kind::Labels, std::move(labels), apex);
    }
    // A pattern that is an IP literal, a `Glob` that is matched as the address it names
    // (`reached_address`) and its zone (empty: every interface).
    static DomainMatcher literal(glob::GlobMatcher matcher, IpAddress address, std::string zone) {
        DomainMatcher result(Kind::Glob, {std::move(matcher)}, false);
        result.literal_ = Literal{address, std::move(zone)};
        return result;
    }

    Kind kind() const { return kind_; }
    // The one whole-host glob, or the suffix labels' globs in written order.
    const std::vector<glob::GlobMatcher>& globs() const { return globs_; }
    bool apex() const { return apex_; }

    // Whether a normalised host is accepted. `Labels` with n suffix labels takes a host with more
    // than n labels whose last n labels match one by one, or with exactly n under `apex`.
    // An IP-literal host is judged as the address it reaches: an IP-literal pattern accepts
    // every spelling of its address (and only IP-literal hosts, never names), on the interface
    // of its zone or, without one, on every interface; other patterns see the host as that
    // address's canonical text.
    bool matches(std::string_view host) const { return test(host).value_or(false); }
    // As `matches`, but nothing when it cannot be told because the interface of a zone could
    // not be looked up, so that a deny rule can hold in that case.
    std::optional<bool> test(std::string_view host) const;

  private:
    struct Literal {
        IpAddress address;
        std::string zone;
    };

    DomainMatcher(Kind kind, std::vector<glob::GlobMatcher> globs, bool apex)
        : kind_(kind), globs_(std::move(globs)), apex_(apex) {}

    Kind kind_;
    std::vector<glob::GlobMatcher> globs_;
    bool apex_;
    std::optional<Literal> literal_;
};

// The canonical text of a domain pattern: trimmed, the "*." or "**." prefix kept, the rest
// through `normalize_host` (port dropped, ASCII lower-cased, trailing dots removed), every label
// of a name that holds non-ASCII characters as its A-label (UTS #46), and valid by
// `valid_domain_pattern`. A label that has no A-label, or that mixes non-ASCII characters with
// glob characters, fails. Every failure carries the trimmed text.
std::expected<std::string, PolicyError> normalize_domain_pattern(std::string_view text);

// Compiles a canonical pattern with the domain glob options.
std::expected<DomainMatcher, PolicyError> compile_domain_matcher(std::string_view pattern);

// The canonical host used for decisions: `normalize_domain_pattern`, then, unless it is an IP
// literal, a DNS name of at most 253 bytes whose labels hold 1 to 63 bytes of letters and
// digits, "_" and "-", neither starting nor ending with "-". So wildcards fail here, and a host
// sent as Unicode is judged as its A-labels, the form the name has in DNS.
std::expected<std::string, PolicyError> normalize_domain(std::string_view host);

}  // namespace halvern_policy::network
