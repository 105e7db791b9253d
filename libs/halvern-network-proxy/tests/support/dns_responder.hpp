/*
 * Binds a UDP socket to a loopback port chosen by the kernel and serves it from a background
 * thread that runs from the constructor to the destructor. Each datagram goes from serve() to
 * answer(), which records the name and builds the reply out of the query's own bytes. The table
 * and the silent flag are only read once the thread runs, so they need no lock; the stop flag and
 * the counter are atomic, and the list of names is guarded by mutex_.
 */
#pragma once

// A tiny DNS responder on 127.0.0.1 for resolver tests: answers A and AAAA questions from a
// table, NXDOMAIN for names it does not know, or nothing at all when silent. The real name
// servers of the machine are never asked.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvern_test {

class DnsResponder {
  public:
    struct Answers {
        // Address bytes are copied into the reply as they stand, so they are in network order:
        // {127, 0, 0, 1} is 127.0.0.1.
        std::vector<std::array<std::uint8_t, 4>> v4;
        std::vector<std::array<std::uint8_t, 16>> v6;
    };

    explicit DnsResponder(std::map<std::string, Answers> table, bool silent = false)
        : table_(std::move(table)), silent_(silent) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // The 20 ms timeout makes recvfrom return even when nobody asks, so serve() gets to look
        // at stop_ again; without it the join in the destructor could wait forever.
        timeval timeout{0, 20'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        // Started last, because serve() uses the bound socket and the members straight away.
        thread_ = std::thread([this] { serve(); });
    }

    ~DnsResponder() {
        // The order matters: the thread must have ended before the descriptor is closed, or it
        // could read from a number that has since been reused.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::uint16_t port() const { return port_; }
    // Also counts questions that a silent responder ignores, which never reach names_.
    int queries() const { return queries_; }
    std::vector<std::string> names_asked() {
        std::lock_guard lock(mutex_);
        return names_;
    }
    // The names asked for after the first `skipped` questions, each once (a lookup asks for A
    // and AAAA), in the order first asked.
    std::vector<std::string> distinct_names_asked(std::size_t skipped) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> result;
        for (std::size_t i = skipped; i < names_.size(); ++i) {
            if (std::find(result.begin(), result.end(), names_[i]) == result.end()) {
                result.push_back(names_[i]);
            }
        }
        return result;
    }

  private:
    void serve() {
        std::array<std::uint8_t, 1500> packet;
        while (!stop_) {
            sockaddr_in peer{};
            socklen_t peer_length = sizeof peer;
            const ssize_t count = ::recvfrom(fd_, packet.data(), packet.size(), 0,
                                             reinterpret_cast<sockaddr*>(&peer), &peer_length);
            // Covers both the -1 of a timeout and a datagram too short for the 12-byte DNS header.
            if (count < 12) {
                continue;
            }
            ++queries_;
            if (silent_) {
                continue;
            }
            auto reply = answer(std::vector<std::uint8_t>(packet.begin(), packet.begin() + count));
            if (!reply.empty()) {
                ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                         peer_length);
            }
        }
    }

    std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& query) {
        std::size_t position = 12;
        std::string name;
        while (position < query.size() && query[position] != 0) {
            const std::size_t length = query[position++];
            if (!name.empty()) {
                name += '.';
            }
            name.append(query.begin() + static_cast<long>(position),
                        query.begin() + static_cast<long>(position + length));
            position += length;
        }
        // Steps over the ending zero; two bytes of type and two of class must follow. Otherwise
        // the empty result tells serve() to send nothing, and the name is not recorded.
        ++position;
        if (position + 4 > query.size()) {
            return {};
        }
        const unsigned type = (unsigned{query[position]} << 8) | query[position + 1];
        const std::size_t question_end = position + 4;
        {
            std::lock_guard lock(mutex_);
            names_.push_back(name);
        }
        // Copying the header and question keeps the query's ID, by which the client matches the
        // reply. Whatever followed the question, such as an EDNS record, is cut off.
        std::vector<std::uint8_t> reply(query.begin(),
                                        query.begin() + static_cast<long>(question_end));
        const auto found = table_.find(name);
        // 0x81 marks a response with recursion desired; in the next byte 0x80 is recursion
        // available with code 0, and 0x83 the same with code 3, NXDOMAIN.
        reply[2] = 0x81;
        reply[3] = found == table_.end() ? 0x83 : 0x80;
        std::vector<std::vector<std::uint8_t>> records;
        if (found != table_.end()) {
            // Type 1 is A and 28 is AAAA. A known name with no addresses of the asked type gets a
            // successful reply with zero records, not NXDOMAIN.
            if (type == 1) {
                for (const auto& a : found->second.v4) {
                    records.emplace_back(a.begin(), a.end());
                }
            } else if (type == 28) {
                for (const auto& a : found->second.v6) {
                    records.emplace_back(a.begin(), a.end());
                }
            }
        }
        reply[6] = 0;
        reply[7] = static_cast<std::uint8_t>(records.size());
        reply[8] = reply[9] = reply[10] = reply[11] = 0;
        for (const auto& data : records) {
            // 0xc0 0x0c points back to offset 12, the name in the question. Then come type, class
            // 1, a TTL of 60 seconds and the data length, 4 or 16.
            const std::uint8_t record[] = {0xc0, 0x0c, 0, static_cast<std::uint8_t>(type),
                                           0,    1,    0, 0,
                                           0,    60,   0, static_cast<std::uint8_t>(data.size())};
            reply.insert(reply.end(), std::begin(record), std::end(record));
            reply.insert(reply.end(), data.begin(), data.end());
        }
        return reply;
    }

    std::map<std::string, Answers> table_;
    bool silent_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::mutex mutex_;
    std::vector<std::string> names_;
    std::thread thread_;
};

}  // namespace halvern_test
