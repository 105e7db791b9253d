/*
 * Builds the resolver's settings from a resolver configuration file and a hosts file. Both are
 * split into words by the same line reader, and their addresses go through the same parser. The
 * first file is strict: it must be readable, name at least one server and contain no server
 * address that fails to parse. The hosts file is lenient: it may be absent, and lines that cannot
 * be used are passed over.
 */
#include <fmt/format.h>

#include <cerrno>
#include <string_view>

#include "halvern_network_proxy/resolver.hpp"
#include "halvern_sys/io.hpp"

namespace halvern_network_proxy::resolver {

namespace {

// A carriage return counts as space, so files with CRLF line ends give the same words. The newline
// is not listed because lines are cut before this is asked.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// The whitespace-separated words of each line, comments (from '#' or ';') removed.
template <typename Visit>
void for_each_line_words(std::string_view content, std::string_view comment_starts, Visit visit) {
    // The words are views into content, so a visitor has to copy whatever it keeps. A last line
    // without a newline is visited too.
    while (!content.empty()) {
        const auto end = content.find('\n');
        std::string_view line = content.substr(0, end);
        content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
        if (const auto comment = line.find_first_of(comment_starts);
            comment != std::string_view::npos) {
            // The cut applies inside a word as well: "name#note" leaves "name".
            line = line.substr(0, comment);
        }
        std::vector<std::string_view> words;
        std::size_t position = 0;
        while (position < line.size()) {
            while (position < line.size() && is_space(line[position])) {
                ++position;
            }
            const std::size_t start = position;
            while (position < line.size() && !is_space(line[position])) {
                ++position;
            }
            if (position > start) {
                words.push_back(line.substr(start, position - start));
            }
        }
        // Blank and comment-only lines are skipped, so visitors may read words[0] without
        // checking.
        if (!words.empty()) {
            visit(words);
        }
    }
}

// An IPv4 address, or an IPv6 address with an optional "%interface" (the interface is a
// matter of the local link and cannot be passed on; the address is kept).
std::optional<SocketAddress> parse_address(std::string_view text, std::uint16_t port) {
    if (const auto v4 = halvern_policy::network::parse_ipv4_address(text)) {
        return SocketAddress(*v4, port);
    }
    // A percent sign with nothing after it is refused. Without a percent sign, zone is npos and
    // the substr below takes the whole text.
    const auto zone = text.find('%');
    if (zone != std::string_view::npos && zone + 1 == text.size()) {
        return std::nullopt;
    }
    if (const auto v6 = halvern_policy::network::parse_ipv6_address(text.substr(0, zone))) {
        return SocketAddress(*v6, port);
    }
    return std::nullopt;
}

}  // namespace

std::expected<DnsConfiguration, std::string> DnsConfiguration::read(
    const DnsConfigurationSource& source) {
    const auto resolv_conf = halvern_sys::read_file(source.resolv_conf_path);
    if (!resolv_conf) {
        return std::unexpected(fmt::format("failed to read {}: {}", source.resolv_conf_path,
                                           resolv_conf.error().message()));
    }
    DnsConfiguration configuration;
    std::string bad_nameserver;
    for_each_line_words(*resolv_conf, "#;", [&](const std::vector<std::string_view>& words) {
        if (words[0] == "nameserver" && words.size() >= 2) {
            const auto address = parse_address(words[1], source.nameserver_port);
            // The visitor cannot end the read itself, so the first bad address is noted and
            // refused after the pass, even if other servers parsed. A nameserver line without an
            // address is ignored.
            if (!address && bad_nameserver.empty()) {
                bad_nameserver = std::string(words[1]);
            }
            if (address) {
                configuration.nameservers.push_back(*address);
            }
        } else if (words[0] == "search" || words[0] == "domain") {
            // The last of the two keywords wins, as in the system resolver.
            configuration.search_domains.assign(words.begin() + 1, words.end());
            // The assignment replaced any earlier list, so a bare "search" empties it. "domain"
            // takes a single name: "domain a.example b.example" keeps only a.example.
            if (words[0] == "domain" && configuration.search_domains.size() > 1) {
                configuration.search_domains.resize(1);
            }
        }
    });
    if (!bad_nameserver.empty()) {
        return std::unexpected(
            fmt::format("failed to parse nameserver address: {}", bad_nameserver));
    }
    if (configuration.nameservers.empty()) {
        return std::unexpected(fmt::format("no nameserver entries in {}", source.resolv_conf_path));
    }

    const auto hosts = halvern_sys::read_file(source.hosts_path);
    if (!hosts) {
        // A missing hosts file just means no entries; any other failure, such as denied
        // permission, is an error.
        if (hosts.error().os_code() == ENOENT) {
            return configuration;
        }
        return std::unexpected(
            fmt::format("failed to read {}: {}", source.hosts_path, hosts.error().message()));
    }
    for_each_line_words(*hosts, "#", [&](const std::vector<std::string_view>& words) {
        if (words.size() < 2) {
            return;
        }
        // A hosts line has no port, so 0 is stored. connect_upstream refuses an address whose port
        // differs from the requested one, so the real port must be set before an entry is used as
        // an answer.
        const auto address = parse_address(words[0], 0);
        // parse_address would drop the zone and leave an address without its interface, so zoned
        // lines are skipped.
        if (!address || words[0].find('%') != std::string_view::npos) {
            return;
        }
        for (std::size_t i = 1; i < words.size(); ++i) {
            configuration.hosts.push_back(HostsEntry{std::string(words[i]), *address});
        }
    });
    return configuration;
}

}  // namespace halvern_network_proxy::resolver
