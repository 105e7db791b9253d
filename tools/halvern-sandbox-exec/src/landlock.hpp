#pragma once

// Landlock as the kernel offers it: rights, rules and versions.
#include <cstdint>
#include <expected>
#include <string>

#include "error.hpp"
#include "halvern_sys/unique_fd.hpp"

// Landlock as the kernel offers it. The system headers describe only its first three ABI
// versions, so the rights, rule types and scopes of later versions are declared here, and the
// version the running kernel speaks is asked at run time.
namespace halvern_sandbox_exec::landlock {

using Access = std::uint64_t;

inline constexpr Access kExecute = 1ULL << 0;
inline constexpr Access kWriteFile = 1ULL << 1;
inline constexpr Access kReadFile = 1ULL << 2;
inline constexpr Access kReadDir = 1ULL << 3;
inline constexpr Access kRemoveDir = 1ULL << 4;
inline constexpr Access kRemoveFile = 1ULL << 5;
inline constexpr Access kMakeChar = 1ULL << 6;
inline constexpr Access kMakeDir = 1ULL << 7;
inline constexpr Access kMakeReg = 1ULL << 8;
inline constexpr Access kMakeSock = 1ULL << 9;
inline constexpr Access kMakeFifo = 1ULL << 10;
inline constexpr Access kMakeBlock = 1ULL << 11;
inline constexpr Access kMakeSym = 1ULL << 12;
inline constexpr Access kRefer = 1ULL << 13;     // ABI 2
inline constexpr Access kTruncate = 1ULL << 14;  // ABI 3
inline constexpr Access kIoctlDev = 1ULL << 15;  // ABI 5

// Rights that may be granted on a file that is not a directory.
inline constexpr Access kFileRights = kExecute | kWriteFile | kReadFile | kTruncate | kIoctlDev;
// Rights that create a new name in a directory.
inline constexpr Access kCreateRights =
    kMakeChar | kMakeDir | kMakeReg | kMakeSock | kMakeFifo | kMakeBlock | kMakeSym;

inline constexpr Access kNetBindTcp = 1ULL << 0;     // ABI 4
inline constexpr Access kNetConnectTcp = 1ULL << 1;  // ABI 4

inline constexpr std::uint64_t kScopeAbstractUnixSocket = 1ULL << 0;  // ABI 6
inline constexpr std::uint64_t kScopeSignal = 1ULL << 1;              // ABI 6

// The oldest version that scopes signals and abstract Unix sockets, which every profile needs.
inline constexpr int kMinimumAbi = 6;

// The ABI version of the running kernel, or the reason Landlock cannot be used.
std::expected<int, ExecError> abi_version();

// Every filesystem right the given ABI version knows.
constexpr Access filesystem_rights(int abi) {
    Access rights = (kMakeSym << 1) - 1;  // ABI 1: execute up to make-sym
    if (abi >= 2) {
        rights |= kRefer;
    }
    if (abi >= 3) {
        rights |= kTruncate;
    }
    if (abi >= 5) {
        rights |= kIoctlDev;
    }
    return rights;
}

// A ruleset under construction; `restrict_self` makes it this thread's (and its descendants')
// for good.
class Ruleset {
  public:
    static std::expected<Ruleset, ExecError> create(Access handled_filesystem,
                                                    Access handled_network, std::uint64_t scopes);

    // Grants `access` beneath the file or directory `beneath` (an O_PATH descriptor).
    std::expected<void, ExecError> allow_path(int beneath, Access access, const std::string& path);
    std::expected<void, ExecError> allow_port(Access access, std::uint16_t port);
    // Needs no new privileges set first.
    std::expected<void, ExecError> restrict_self();

  private:
    explicit Ruleset(halvern_sys::UniqueFd fd) : fd_(std::move(fd)) {}

    halvern_sys::UniqueFd fd_;
};

}  // namespace halvern_sandbox_exec::landlock
