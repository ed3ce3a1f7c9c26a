// Memory whose addresses fit in 32 bits, for blocks that are named by a 32-bit
// handle that is their address. In a 32-bit process every address does; in a 64-bit
// one the heap may hand out any address, so blocks come from regions reserved below
// 4 GiB.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace platform {

class LowMemory {
public:
    LowMemory() = default;
    // Gives every region back, blocks still out included.
    ~LowMemory();
    LowMemory(const LowMemory&) = delete;
    LowMemory& operator=(const LowMemory&) = delete;

    // Null when no memory is left below 4 GiB.
    void* allocate(size_t size);
    // size as given to allocate; the caller keeps it, since a block's own bytes are
    // not to be trusted.
    void release(void* block, size_t size);

    // The largest block served from the size classes; larger ones get a region each.
    static constexpr size_t largestClassed = 256 * 1024;
    // Chunks are reserved whole and committed as they are carved.
    static constexpr size_t chunkSize = 4 * 1024 * 1024;
    static constexpr size_t commitStep = 64 * 1024;

private:
    // A region of size bytes below 4 GiB, reserved and committed as asked; null when
    // there is none.
    static void* reserveLow(size_t size, bool commit);
    static int classOf(size_t size);

    struct Large {
        Large* prev;
        Large* next;
    };
    static constexpr size_t largeHeader = 16;
    static_assert(sizeof(Large) <= largeHeader, "the header fits");
    static constexpr int classCount = 15;  // 16 bytes to 256 KiB

    SRWLOCK lock_ = SRWLOCK_INIT;
    // Freed blocks of each class, linked through their bytes 8 to 15, which keeps the
    // first word for the freed mark that readers of a stale block look for.
    void* free_[classCount] = {};
    // Chunks are linked through their first 8 bytes; carving goes on in the newest.
    void* chunks_ = nullptr;
    char* carve_ = nullptr;
    char* committedEnd_ = nullptr;
    char* carveEnd_ = nullptr;
    Large* large_ = nullptr;
};

// True when every address of the block fits in 32 bits.
inline bool below4GiB(const void* p, size_t size) {
    const uint64_t at = reinterpret_cast<uintptr_t>(p);
    return at + size <= (uint64_t(1) << 32);
}

}  // namespace platform
