/*
 * Answers process queries from tables and flags that a test fills in beforehand, in place of
 * asking the system. Record reads look the pid up in one map of scripted processes, and the
 * listing is drawn from the same map unless a separate snapshot is set. Signals and coalition
 * kills reach no real process. They are only noted down, as are the record reads and the buffer
 * sizes offered for listing, so a test can check afterwards what the code under test asked for and
 * in what order.
 */
#pragma once

// A scripted process table for driving the identity and coalition logic through the edge cases
// the system cannot be made to show on demand (reused pids, odd record sizes, accounting).

#include <algorithm>
#include <deque>
#include <map>
#include <vector>

#include "halvern_platform/process_information.hpp"

namespace halvern_macos_testing {

using halvern_platform::CoalitionHandle;
using halvern_platform::CoalitionRecord;
using halvern_platform::CoalitionUsage;
using halvern_platform::GenerationRecord;
using halvern_platform::RecordFailure;

struct FakeProcess {
    // Answers to successive generation reads; the last one repeats.
    std::deque<std::expected<GenerationRecord, RecordFailure>> generations;
    std::expected<CoalitionRecord, RecordFailure> coalition = CoalitionRecord{};
};

class FakeProcessInformation final : public halvern_platform::ProcessInformation {
  public:
    std::map<std::int32_t, FakeProcess> processes;
    // May name pids that have no entry in the process map; reading their records then fails with
    // no such process, as for one that exited after the snapshot.
    std::optional<std::vector<std::int32_t>> listed;  // the snapshot; default: every process
    std::optional<int> list_error;
    std::vector<std::size_t> list_rooms;
    std::map<std::int32_t, int> signal_results;
    std::vector<std::pair<std::int32_t, std::int64_t>> signalled;
    bool signalling = true;
    bool accounting = true;
    std::expected<CoalitionUsage, int> usage = CoalitionUsage{};
    int kill_passes = 0;
    // Every record read, in order: 'g' for a generation, 'c' for a coalition, with the pid.
    std::vector<std::pair<char, std::int32_t>> reads;

    void add(std::int32_t pid, GenerationRecord generation, CoalitionRecord coalition) {
        // Replaces an earlier entry for the pid, leaving a script of one generation that repeats
        // without end.
        processes[pid] = FakeProcess{{generation}, std::move(coalition)};
    }

    std::expected<GenerationRecord, RecordFailure> generation_record(std::int32_t pid) override {
        // Logged before the lookup, so a read that fails is on record too.
        reads.emplace_back('g', pid);
        const auto found = processes.find(pid);
        if (found == processes.end() || found->second.generations.empty()) {
            return std::unexpected(RecordFailure::os(halvern_platform::no_such_process));
        }
        auto& answers = found->second.generations;
        auto answer = answers.front();
        // The last answer stays in the queue: a script of A, B gives A, B, B and so on.
        if (answers.size() > 1) {
            answers.pop_front();
        }
        return answer;
    }

    std::expected<CoalitionRecord, RecordFailure> coalition_record(std::int32_t pid) override {
        reads.emplace_back('c', pid);
        const auto found = processes.find(pid);
        if (found == processes.end()) {
            return std::unexpected(RecordFailure::os(halvern_platform::no_such_process));
        }
        return found->second.coalition;
    }

    std::expected<std::size_t, int> list_pids(std::span<std::int32_t> room) override {
        list_rooms.push_back(room.size());
        if (list_error) {
            return std::unexpected(*list_error);
        }
        std::vector<std::int32_t> all;
        if (listed) {
            all = *listed;
        } else {
            for (const auto& [pid, process] : processes) {
                all.push_back(pid);
            }
        }
        // A short buffer gets a cut list and no error: with five pids and room for two, two are
        // copied and 2 is returned.
        const auto count = std::min(all.size(), room.size());
        std::copy_n(all.begin(), count, room.begin());
        return count;
    }

    std::optional<int> signal_generation(std::int32_t pid, std::int64_t pid_version, int) override {
        if (!signalling) {
            return std::nullopt;
        }
        // Noted before the result is chosen, so a signal scripted to fail still counts as
        // attempted. A pid without a scripted result gives 0.
        signalled.emplace_back(pid, pid_version);
        const auto result = signal_results.find(pid);
        return result == signal_results.end() ? 0 : result->second;
    }
    bool signalling_available() override { return signalling; }

    bool accounting_available() override { return accounting; }
    std::expected<CoalitionHandle, halvern_sys::IoError> open_coalition(
        const CoalitionRecord& record) override {
        return CoalitionHandle(record.id, record.path, halvern_sys::UniqueFd());
    }
    std::expected<CoalitionUsage, int> coalition_usage(const CoalitionHandle&) override {
        return usage;
    }
    int kill_coalition(const CoalitionHandle&) override {
        ++kill_passes;
        return 0;
    }
};

}  // namespace halvern_macos_testing
