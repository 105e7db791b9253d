// Edge coverage for afl-fuzz from g++'s -fsanitize-coverage=trace-pc. g++ calls this function at
// the start of every basic block of the code under test; it counts the edge from the previous
// block to this one in the coverage map that AFL++'s compiler runtime shares with afl-fuzz, as
// AFL's own instrumentation does (the pair of block ids hashed into one byte counter). Debian's
// AFL++ GCC plugin refuses the g++ that Debian ships, and this is all that its pass would add.
//
// Never instrumented itself (it would call itself), never sanitized (it runs on every block).

#include <cstddef>
#include <cstdint>

// The runtime's map: a private array until the fork server maps afl-fuzz's shared memory.
extern "C" std::uint8_t* __afl_area_ptr;

namespace {

// The runtime's default map size (afl-fuzz is told it in the fork server's handshake); both
// the private array and the shared map are at least this large.
constexpr std::uintptr_t map_size = std::uintptr_t{1} << 16;

// The previous block's id, shifted so that A->B and B->A count apart; per thread, as in AFL.
thread_local std::uintptr_t previous_block = 0;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    // Fibonacci hashing: the high bits of the product depend on every bit of the address.
    const std::uintptr_t block = (pc * UINT64_C(0x9E3779B97F4A7C15)) >> (64 - 16);
    __afl_area_ptr[(block ^ previous_block) & (map_size - 1)]++;
    previous_block = block >> 1;
}
