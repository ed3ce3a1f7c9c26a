/*
 * Serves blocks whose addresses lie below 4 GiB. Sizes up to largestClassed are rounded to a
 * power-of-two class and carved from 4 MiB chunks that are committed 64 KiB at a time, and freed
 * blocks wait on per-class lists for reuse. Larger sizes each get a committed region of their own
 * on a doubly linked list. One SRW lock guards the lists and the carving pointers.
 */
#include "LowMemory.h"

#include <cstring>

#include "Win.h"

namespace platform {
namespace {

constexpr uintptr_t kGranularity = 64 * 1024;
constexpr uint64_t kLimit = uint64_t(1) << 32;

uintptr_t roundUp(uintptr_t v, uintptr_t to) { return (v + to - 1) & ~(to - 1); }

}  // namespace

void* LowMemory::reserveLow(size_t size, bool commit) {
    if (size == 0 || size > kLimit) return nullptr;
    const DWORD type = commit ? MEM_RESERVE | MEM_COMMIT : MEM_RESERVE;
    if (sizeof(void*) == 4) return VirtualAlloc(nullptr, size, type, PAGE_READWRITE);
    // Walk the address space below 4 GiB for a free stretch; another thread may take
    // one between the look and the reservation, so a refused one is passed over.
    uint64_t at = kGranularity;
    // Starting at 64 KiB, each step jumps to the end of the region just queried; bases are rounded
    // to the 64 KiB allocation granularity.
    while (at + size <= kLimit) {
        MEMORY_BASIC_INFORMATION info;
        if (VirtualQuery(reinterpret_cast<void*>(uintptr_t(at)), &info, sizeof info) != sizeof info) return nullptr;
        const uint64_t regionEnd = uint64_t(reinterpret_cast<uintptr_t>(info.BaseAddress)) + info.RegionSize;
        if (info.State == MEM_FREE) {
            const uint64_t base = roundUp(uintptr_t(at), kGranularity);
            if (base + size <= regionEnd && base + size <= kLimit) {
                void* got = VirtualAlloc(reinterpret_cast<void*>(uintptr_t(base)), size, type, PAGE_READWRITE);
                if (got == reinterpret_cast<void*>(uintptr_t(base))) return got;
                if (got) VirtualFree(got, 0, MEM_RELEASE);
            }
        }
        // A region that ends at or before at would keep the walk in place, so the walk stops.
        if (regionEnd <= at) return nullptr;
        at = regionEnd;
    }
    return nullptr;
}

int LowMemory::classOf(size_t size) {
    int k = 0;
    // Size 100 passes 16, 32 and 64, giving k = 3 and a 128-byte block; 256 KiB gives k = 14, the
    // last of the 15 classes.
    for (size_t c = 16; c < size; c <<= 1) ++k;
    return k;
}

void* LowMemory::allocate(size_t size) {
    if (size == 0) size = 1;
    if (size > largestClassed) {
        // Keeps size plus the header within 4 GiB.
        if (size > kLimit - largeHeader) return nullptr;
        auto* region = static_cast<char*>(reserveLow(size + largeHeader, true));
        if (!region) return nullptr;
        Large* node = reinterpret_cast<Large*>(region);
        SrwExclusive hold(lock_);
        node->prev = nullptr;
        node->next = large_;
        if (large_) large_->prev = node;
        large_ = node;
        // The caller gets the bytes after the 16-byte header, which release steps back over.
        return region + largeHeader;
    }
    const int k = classOf(size);
    const size_t classSize = size_t(16) << k;
    SrwExclusive hold(lock_);
    if (void* reused = free_[k]) {
        void* next;
        memcpy(&next, static_cast<char*>(reused) + 8, sizeof next);
        free_[k] = next;
        return reused;
    }
    if (!carve_ || size_t(carveEnd_ - carve_) < classSize) {
        // What is left of the old chunk stays unused.
        auto* chunk = static_cast<char*>(reserveLow(chunkSize, false));
        if (!chunk || !VirtualAlloc(chunk, commitStep, MEM_COMMIT, PAGE_READWRITE)) {
            if (chunk) VirtualFree(chunk, 0, MEM_RELEASE);
            return nullptr;
        }
        // The new chunk's first bytes hold the previous chunk's address, and carving starts 16
        // bytes in.
        memcpy(chunk, &chunks_, sizeof chunks_);
        chunks_ = chunk;
        carve_ = chunk + 16;
        committedEnd_ = chunk + commitStep;
        carveEnd_ = chunk + chunkSize;
    }
    char* block = carve_;
    if (block + classSize > committedEnd_) {
        // With committedEnd_ 16 bytes past carve_ and a 128-byte class, 112 more bytes are needed,
        // which rounds to one 64 KiB step.
        const size_t more = roundUp(uintptr_t(block + classSize - committedEnd_), commitStep);
        if (!VirtualAlloc(committedEnd_, more, MEM_COMMIT, PAGE_READWRITE)) return nullptr;
        committedEnd_ += more;
    }
    carve_ += classSize;
    return block;
}

void LowMemory::release(void* block, size_t size) {
    if (!block) return;
    if (size == 0) size = 1;
    if (size > largestClassed) {
        Large* node = reinterpret_cast<Large*>(static_cast<char*>(block) - largeHeader);
        {
            SrwExclusive hold(lock_);
            if (node->prev) node->prev->next = node->next;
            else large_ = node->next;
            if (node->next) node->next->prev = node->prev;
        }
        // The region is freed outside the lock, once its node is off the list.
        VirtualFree(node, 0, MEM_RELEASE);
        return;
    }
    const int k = classOf(size);
    SrwExclusive hold(lock_);
    memcpy(static_cast<char*>(block) + 8, &free_[k], sizeof free_[k]);
    free_[k] = block;
}

// Regions go back whole, so the free lists need no walk: they live inside the chunks.
LowMemory::~LowMemory() {
    while (large_) {
        Large* next = large_->next;
        VirtualFree(large_, 0, MEM_RELEASE);
        large_ = next;
    }
    while (chunks_) {
        void* next;
        memcpy(&next, chunks_, sizeof next);
        VirtualFree(chunks_, 0, MEM_RELEASE);
        chunks_ = next;
    }
}

}  // namespace platform
