#pragma once

// An allocator that keeps freed blocks of one type on the thread that freed them. Meant for
// objects made and dropped once per forwarded request that are too large for Asio's own
// per-thread cache (it keeps only blocks under a kilobyte): an exchange holds its two body
// buffers inline, and handing 32 KiB back to malloc for every request makes it merge the block
// into the heap's top, return the pages to the kernel and fault them in again for the next
// request. Internal: never included by a public header.
#include <array>
#include <cstddef>
#include <new>

namespace halvern_network_proxy::recycling {

// Freed blocks of one size kept by one thread; beyond `kKept`, blocks go back to the heap, so a
// burst of many connections leaves at most that many behind.
class BlockCache {
  public:
    static constexpr std::size_t kKept = 32;

    BlockCache() = default;
    BlockCache(const BlockCache&) = delete;
    BlockCache& operator=(const BlockCache&) = delete;
    ~BlockCache() {
        for (std::size_t i = 0; i < count_; ++i) {
            ::operator delete(blocks_[i]);
        }
    }

    void* take(std::size_t size) { return count_ > 0 ? blocks_[--count_] : ::operator new(size); }

    void give(void* block) {
        if (count_ < kKept) {
            blocks_[count_++] = block;
        } else {
            ::operator delete(block);
        }
    }

  private:
    std::array<void*, kKept> blocks_{};
    std::size_t count_ = 0;
};

template <typename T>
class Allocator {
  public:
    using value_type = T;
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                  "the heap's blocks must suit the type");

    Allocator() = default;
    template <typename U>
    Allocator(const Allocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        BlockCache* blocks = n == 1 ? cache() : nullptr;
        return static_cast<T*>(blocks != nullptr ? blocks->take(sizeof(T))
                                                 : ::operator new(n * sizeof(T)));
    }

    void deallocate(T* pointer, std::size_t n) noexcept {
        BlockCache* blocks = n == 1 ? cache() : nullptr;
        if (blocks != nullptr) {
            blocks->give(pointer);
        } else {
            ::operator delete(pointer);
        }
    }

    template <typename U>
    bool operator==(const Allocator<U>&) const noexcept {
        return true;
    }

  private:
    // One cache per type and thread, so every kept block has the size its next user needs.
    // None once the thread's cache has gone at its exit: a block freed later than that (by
    // another object's destructor at the thread's end) goes straight back to the heap.
    static BlockCache* cache() {
        struct Owned {
            BlockCache blocks;
            ~Owned() { gone() = true; }
        };
        if (gone()) {
            return nullptr;
        }
        thread_local Owned owned;
        return &owned.blocks;
    }
    // Trivially destructible, so it can still be read while the thread's objects are destroyed.
    static bool& gone() {
        thread_local bool value = false;
        return value;
    }
};

}  // namespace halvern_network_proxy::recycling
