/*
 * Turns the text of a domain rule into a canonical pattern, compiles it and tests hosts against
 * it. Normalising sets a leading "*." or "**." aside, brings the rest to host form with A-labels
 * and checks the rejoined text. Compiling picks one of four shapes: any host, an address literal,
 * a glob over the whole host or one glob per label. It does not normalise, so different spellings
 * of a name become one rule only if the text was normalised before.
 */
#include "halvern_policy/domain.hpp"

#include <algorithm>

#include "halvern_policy/host.hpp"
#include "halvern_sys/try.hpp"
#include "halvern_text/idna.hpp"
#include "halvern_text/unicode.hpp"
#include "halvern_text/utf8.hpp"
#include "host_text.hpp"

namespace halvern_policy::network {

namespace {

using detail::contains;

// Empty labels are kept: "a..b" gives "a", "" and "b", and an empty host gives one empty label.
// The views point into the host's text, which must outlive them.
std::vector<std::string_view> split_labels(std::string_view host) {
    std::vector<std::string_view> labels;
    while (true) {
        const std::size_t dot = host.find('.');
        labels.push_back(host.substr(0, dot));
        if (dot == std::string_view::npos) {
            return labels;
        }
        host.remove_prefix(dot + 1);
    }
}

// The limit of 63 counts bytes, not characters. "*" is refused here, which is how normalize_domain
// turns wildcards away.
bool valid_dns_label(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
        return false;
    }
    for (std::size_t offset = 0; offset < label.size();) {
        const halvern_text::Utf8Step step = halvern_text::decode_utf8_step(label, offset);
        if (!step.valid || (step.code_point != U'_' && step.code_point != U'-' &&
                            !halvern_text::is_alphanumeric(step.code_point))) {
            return false;
        }
        offset += step.length;
    }
    return true;
}

bool is_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A name in the form a client sends it: each label with non-ASCII characters becomes its
// A-label, so "b\u00fccher.test" and "xn--bcher-kva.test" are one name to every rule. ASCII
// labels stay as they are, wildcards and "_" with their meaning. A non-ASCII label with glob
// characters is refused: which A-labels it would match cannot be said.
std::optional<std::string> to_a_labels(std::string_view name) {
    std::string out;
    for (const std::string_view label : split_labels(name)) {
        if (!out.empty()) {
            out += '.';
        }
        if (is_ascii(label)) {
            out += label;
            continue;
        }
        if (label.find_first_of("*?[]{}\\") != std::string_view::npos) {
            return std::nullopt;
        }
        const std::optional<std::string> a_label = halvern_text::to_a_label(label);
        if (!a_label) {
            return std::nullopt;
        }
        out += *a_label;
    }
    return out;
}

// The 253 bytes include the dots between labels.
bool valid_dns_name(std::string_view name) {
    if (name.size() > 253) {
        return false;
    }
    for (const std::string_view label : split_labels(name)) {
        if (!valid_dns_label(label)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// No value means undecided: the system could not look up an interface, so the host is neither a
// match nor a miss. This can happen only for a literal rule with a zone.
std::optional<bool> DomainMatcher::test(std::string_view host) const {
    const std::optional<IpAddress> host_address = parse_ip_literal(host);
    if (literal_) {
        // Both sides are compared as reached addresses; the rule's was converted when it was
        // compiled. A host that is a name never matches a literal rule.
        if (!host_address || reached_address(*host_address) != literal_->address) {
            return false;
        }
        const std::string_view host_zone = ip_literal_zone(host);
        // A rule without a zone covers every zone: fe80::1 matches fe80::1%eth0. The reverse
        // fails, since a rule for fe80::1%eth0 says nothing about a host without a zone.
        if (literal_->zone.empty() || host_zone == literal_->zone) {
            return true;
        }
        if (host_zone.empty()) {
            return false;
        }
        // Two spellings of one interface (a name and a number) are one interface.
        const auto rule_index = interface_index(literal_->zone);
        const auto host_index = interface_index(host_zone);
        // Both lookups are searched for LookupFailed before any comparison. Other zone errors
        // leave an index without a value and end as a plain miss below.
        for (const auto* index : {&rule_index, &host_index}) {
            if (!*index && index->error() == ZoneError::LookupFailed) {
                return std::nullopt;
            }
        }
        return rule_index && host_index && *rule_index == *host_index;
    }
    std::string reached;
    // An address host is rewritten to its reached form so that glob rules see one spelling. The
    // zone is read from the original text before host is redirected to the local string, which is
    // declared outside this block to stay alive for the matching below.
    if (host_address) {
        reached = format_ip_address(reached_address(*host_address));
        if (const std::string_view zone = ip_literal_zone(host); !zone.empty()) {
            reached += '%';
            reached += zone;
        }
        host = reached;
    }
    switch (kind_) {
        case Kind::Any:
            return true;
        case Kind::Glob:
            return globs_.front().matches(host);
        case Kind::Labels:
            break;
    }
    const std::vector<std::string_view> labels = split_labels(host);
    // For "*.example.com" there are two globs, so the host "example.com" fails here; under
    // "**.example.com" it passes, as the apex counts too.
    if (labels.size() < globs_.size() || (labels.size() == globs_.size() && !apex_)) {
        return false;
    }
    // The globs are aligned with the end of the host: for "a.b.example.com" two labels are skipped
    // and the last two compared. Both prefixes thus accept subdomains at any depth.
    const std::size_t skipped = labels.size() - globs_.size();
    for (std::size_t i = globs_.size(); i-- > 0;) {
        if (!globs_[i].matches(labels[skipped + i])) {
            return false;
        }
    }
    return true;
}

std::expected<std::string, PolicyError> normalize_domain_pattern(std::string_view text) {
    const std::string_view trimmed = detail::trim_white_space(text);
    const auto fail = [&] {
        return std::unexpected(PolicyError::invalid_domain_pattern(std::string(trimmed)));
    };
    if (trimmed.empty() || contains(trimmed, "/") || contains(trimmed, "#") ||
        detail::contains_white_space_or_control(trimmed)) {
        return fail();  // "/" also covers "://"
    }
    std::string_view prefix;
    if (trimmed.starts_with("**.")) {
        prefix = trimmed.substr(0, 3);
    } else if (trimmed.starts_with("*.")) {
        prefix = trimmed.substr(0, 2);
    }
    std::optional<std::string> host = normalize_host(trimmed.substr(prefix.size()));
    if (host && !parse_ip_literal(*host)) {
        host = to_a_labels(*host);
    }
    if (!host) {
        return fail();
    }
    std::string canonical(prefix);
    canonical += *host;
    if (!valid_domain_pattern(canonical)) {
        return fail();
    }
    return canonical;
}

std::expected<DomainMatcher, PolicyError> compile_domain_matcher(std::string_view pattern) {
    // Taken before the prefix test: "*" has no dot, so it would otherwise be compiled as a
    // whole-host glob.
    if (pattern == "*") {
        return DomainMatcher::any();
    }
    const auto compile =
        [&](std::string_view glob) -> std::expected<glob::GlobMatcher, PolicyError> {
        auto matcher = glob::GlobMatcher::compile(glob, glob::GlobOptions::domains());
        if (!matcher) {
            // The pattern alone says enough; the parser's detail would repeat it.
            return std::unexpected(PolicyError::invalid_domain_pattern(std::string(pattern)));
        }
        return std::move(*matcher);
    };
    std::size_t prefix = 0;
    if (pattern.starts_with("**.")) {
        prefix = 3;
    } else if (pattern.starts_with("*.")) {
        prefix = 2;
    }
    if (prefix == 0) {
        glob::GlobMatcher whole = HALVERN_TRY(compile(pattern));
        if (const std::optional<IpAddress> address = parse_ip_literal(pattern)) {
            return DomainMatcher::literal(std::move(whole), reached_address(*address),
                                          std::string(ip_literal_zone(pattern)));
        }
        return DomainMatcher::whole_host(std::move(whole));
    }
    std::vector<glob::GlobMatcher> labels;
    for (const std::string_view label : split_labels(pattern.substr(prefix))) {
        labels.push_back(HALVERN_TRY(compile(label)));
    }
    // The flag records "**.", the form that also covers the bare name after the prefix.
    return DomainMatcher::labels(std::move(labels), prefix == 3);
}

std::expected<std::string, PolicyError> normalize_domain(std::string_view host) {
    std::expected<std::string, PolicyError> normalized = normalize_domain_pattern(host);
    if (!normalized) {
        return normalized;
    }
    // Address literals return before the DNS name test, which would refuse the colons of an IPv6
    // address.
    if (parse_ip_literal(*normalized)) {
        return normalized;
    }
    if (!valid_dns_name(*normalized)) {
        // Unlike the pattern errors, this one shows the host exactly as the caller gave it.
        return std::unexpected(PolicyError::invalid_domain_pattern(std::string(host)));
    }
    return normalized;
}

}  // namespace halvern_policy::network
