// The per-thread block cache behind each forwarded request's exchange: a freed block is handed
// out again on the thread that freed it, never on another, and a burst beyond what the cache
// keeps still gets sound memory.
#include "recycling.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

using halvern_network_proxy::recycling::Allocator;
using halvern_network_proxy::recycling::BlockCache;

struct Large {
    std::array<char, 32768> bytes;
};

TEST(RecyclingAllocator, HandsAFreedBlockBackOnTheSameThreadOnly) {
    Allocator<Large> allocator;
    Large* first = allocator.allocate(1);
    allocator.deallocate(first, 1);

    Large* elsewhere = nullptr;
    std::thread([&] {
        Allocator<Large> other;
        elsewhere = other.allocate(1);
        other.deallocate(elsewhere, 1);
    }).join();
    EXPECT_NE(elsewhere, first);

    Large* again = allocator.allocate(1);
    EXPECT_EQ(again, first);
    allocator.deallocate(again, 1);
}

TEST(RecyclingAllocator, BlocksBeyondTheCacheAndArraysStayUsable) {
    Allocator<Large> allocator;
    std::vector<Large*> blocks;
    for (std::size_t i = 0; i < BlockCache::kKept * 2; ++i) {
        blocks.push_back(allocator.allocate(1));
        std::memset(blocks.back()->bytes.data(), static_cast<int>(i), sizeof(Large));
    }
    EXPECT_EQ(std::set<Large*>(blocks.begin(), blocks.end()).size(), blocks.size());
    for (Large* block : blocks) {
        allocator.deallocate(block, 1);
    }
    Large* pair = allocator.allocate(2);
    std::memset(pair, 1, 2 * sizeof(Large));
    allocator.deallocate(pair, 2);
}

}  // namespace
