/*
 * Exercises the sysex block allocator through two doors: `filterView()` gives the
 * `IMfxSysexAllocator` interface a filter is handed, and `sysexAllocator()` gives the object
 * itself, with `free`, `isValid` and `referenceCount`. Every block is named by a 32-bit handle
 * that is its own address, where an 8-byte header of four magic bytes and a little-endian size
 * sits just before the data. The tests check that layout, the failures on bad handles and null out
 * pointers, placement below 4 GiB, resize, the COM table and reference counting, and concurrent
 * create and free. Each test frees what it makes, because the allocator is shared by every test in
 * the program.
 */
#include <gtest/gtest.h>
#include "testfilter/Emulation.h"

#include <atomic>
#include <cstring>
#include <set>
#include <vector>

#include "FakeHost.h"
#include "Win.h"
#include "services/SysexAllocator.h"

namespace {

using fake::callSlot;
using fake::Sentinel;

// The interface view of the shared allocator, the one a filter calls; tests that need the members
// outside that interface call `sysexAllocator()` directly.
IMfxSysexAllocator* filterView() { return &sysexAllocator(); }

// Uses EXPECT rather than ASSERT, so a failed create does not end the test: the caller gets back
// whatever the allocator left in `h`.
SysexHandle make(uint32_t size) {
    SysexHandle h = Sentinel;
    EXPECT_EQ(S_OK, filterView()->create(size, &h));
    return h;
}

TEST(SysexAllocator, CreateWritesTheBlockHeader) {
    SysexHandle h = make(5);
    // The handle is the block's address, so its first 8 bytes can be read straight through it.
    const auto* raw = reinterpret_cast<const uint8_t*>(uintptr_t(h));
    // Four magic bytes, then the size 5 as a little-endian 32-bit word.
    const uint8_t header[8] = {'M', 'f', 'x', 'B', 5, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(raw, header, 8));
    uint8_t* data = nullptr;
    uint32_t size = Sentinel;
    ASSERT_EQ(S_OK, filterView()->getData(h, &data, &size));
    // The data begins right after the 8-byte header.
    EXPECT_EQ(raw + 8, data);
    EXPECT_EQ(5u, size);
    EXPECT_EQ(S_OK, sysexAllocator().free(h));
}

TEST(SysexAllocator, ZeroSizeBlockIsValid) {
    // A zero-size block still gets a header and a valid handle; its data pointer is header + 8
    // with nothing behind it to read.
    SysexHandle h = make(0);
    EXPECT_TRUE(sysexAllocator().isValid(h));
    uint8_t* data = nullptr;
    uint32_t size = Sentinel;
    ASSERT_EQ(S_OK, filterView()->getData(h, &data, &size));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(uintptr_t(h)) + 8, data);
    EXPECT_EQ(0u, size);
    EXPECT_EQ(S_OK, sysexAllocator().free(h));
}

TEST(SysexAllocator, FreedHandleIsInvalidAndSecondFreeChangesNothing) {
    SysexHandle h = make(16);
    // A second live block shows that freeing `h`, and then refusing it again, leaves other blocks
    // alone.
    SysexHandle other = make(16);
    EXPECT_EQ(S_OK, sysexAllocator().free(h));
    EXPECT_FALSE(sysexAllocator().isValid(h));
    // `Sentinel` is preloaded into both outputs so the test can see that a refused `getData`
    // writes neither of them.
    uint8_t* data = reinterpret_cast<uint8_t*>(uintptr_t(Sentinel));
    uint32_t size = Sentinel;
    EXPECT_EQ(E_INVALIDARG, filterView()->getData(h, &data, &size));
    EXPECT_EQ(uintptr_t(Sentinel), reinterpret_cast<uintptr_t>(data));
    EXPECT_EQ(Sentinel, size);
    EXPECT_EQ(E_INVALIDARG, sysexAllocator().free(h));
    EXPECT_TRUE(sysexAllocator().isValid(other));
    EXPECT_EQ(S_OK, sysexAllocator().free(other));
}

TEST(SysexAllocator, ForeignAndNullHandlesAreInvalid) {
    // A fake block with the right header is still not one of ours.
    uint32_t forged[4] = {SysexBlock::Magic, 4, 0, 0};
    const SysexHandle foreign = SysexHandle(reinterpret_cast<uintptr_t>(forged));
    EXPECT_FALSE(sysexAllocator().isValid(foreign));
    EXPECT_FALSE(sysexAllocator().isValid(0));
    EXPECT_EQ(E_INVALIDARG, sysexAllocator().free(foreign));
    // Refusing the forged handle must not touch its memory: the magic word is still intact.
    EXPECT_EQ(SysexBlock::Magic, forged[0]);
    EXPECT_EQ(E_INVALIDARG, sysexAllocator().free(0));
    SysexHandle out = Sentinel;
    // `resize` on a foreign handle fails before writing its out handle.
    EXPECT_EQ(E_INVALIDARG, filterView()->resize(foreign, 8, &out));
    EXPECT_EQ(Sentinel, out);
}

TEST(SysexAllocator, NullOutPointers) {
    EXPECT_EQ(E_POINTER, filterView()->create(4, nullptr));
    SysexHandle h = make(4);
    uint8_t* data = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(E_POINTER, filterView()->getData(h, nullptr, &size));
    EXPECT_EQ(E_POINTER, filterView()->getData(h, &data, nullptr));
    // With both a null handle and null out pointers, the pointer check comes first and wins.
    EXPECT_EQ(E_POINTER, filterView()->getData(0, nullptr, nullptr));  // tested before the block
    EXPECT_EQ(E_POINTER, filterView()->resize(h, 8, nullptr));
    EXPECT_EQ(S_OK, sysexAllocator().free(h));
}

TEST(SysexAllocator, SizeThatWouldWrapIsOutOfMemory) {
    SysexHandle h = Sentinel;
    // 0xFFFFFFF8 plus the 8-byte header is 2^32, which wraps to 0 in 32 bits; the allocator
    // reports out of memory and zeroes the handle.
    EXPECT_EQ(E_OUTOFMEMORY, filterView()->create(0xFFFFFFF8u, &h));
    EXPECT_EQ(0u, h);
}

TEST(SysexAllocator, EveryBlockIsNamedByItsAddressBelow4GiB) {
    // Each size class, the largest classed one and beyond it (a region each).
    for (uint32_t size : {1u, 15u, 17u, 1000u, 65536u, 256u * 1024 - 8, 256u * 1024 + 1, 3u * 1024 * 1024}) {
        SCOPED_TRACE(size);
        SysexHandle h = make(size);
        ASSERT_NE(h, 0u);
        uint8_t* data = nullptr;
        uint32_t got = Sentinel;
        ASSERT_EQ(S_OK, filterView()->getData(h, &data, &got));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(data), uintptr_t(h) + 8);
        EXPECT_EQ(got, size);
        EXPECT_TRUE(platform::below4GiB(data, size));
        // Touches the first and last data byte to show the whole requested size is mapped; no size
        // in the list is 0, so `size - 1` never underflows.
        data[0] = data[size - 1] = 0x5A;  // all of it is there to write
        EXPECT_EQ(S_OK, sysexAllocator().free(h));
    }
}

#ifdef _WIN64
// Where nothing below 4 GiB is free, a block that needs a region of its own cannot be
// named by a 32-bit handle: the allocation fails rather than hand out a cut address.
TEST(SysexAllocator, In64BitsABlockThatCannotBePlacedBelow4GiBIsOutOfMemory) {
    // Every reservation made here is held until after the create being tested and then released.
    std::vector<void*> taken;
    // Walks the address space from 64 KiB up to 4 GiB region by region with `VirtualQuery`, moving
    // on to the end of each region.
    for (uint64_t at = 64 * 1024; at < (uint64_t(1) << 32);) {
        MEMORY_BASIC_INFORMATION info;
        if (!VirtualQuery(reinterpret_cast<void*>(uintptr_t(at)), &info, sizeof info)) break;
        const uint64_t end = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
        if (info.State == MEM_FREE) {
            // Reservations start on the 64 KiB allocation granularity, so the start is rounded up;
            // for example, 0x12345 becomes 0x20000.
            const uint64_t base = (at + 0xFFFF) & ~uint64_t(0xFFFF);
            // Only the part below 4 GiB is reserved.
            const uint64_t top = end < (uint64_t(1) << 32) ? end : (uint64_t(1) << 32);
            // A free stretch may cross lines the system keeps, so what is refused whole is
            // taken in halves.
            std::vector<std::pair<uint64_t, uint64_t>> stretches;
            if (base < top) stretches.push_back({base, top});
            while (!stretches.empty()) {
                const auto [from, to] = stretches.back();
                stretches.pop_back();
                if (void* got = VirtualAlloc(reinterpret_cast<void*>(uintptr_t(from)), size_t(to - from), MEM_RESERVE,
                                             PAGE_NOACCESS)) {
                    taken.push_back(got);
                } else if (to - from > 0x10000) {
                    // Splits at a 64 KiB multiple that is at least 64 KiB past `from` and short of
                    // `to`, so both pieces are non-empty; for a length of 0x30000 the split falls
                    // at `from` + 0x10000. Pieces of 64 KiB or less that are still refused are
                    // left alone.
                    const uint64_t half = from + ((((to - from) / 2) & ~uint64_t(0xFFFF)) | 0x10000);
                    stretches.push_back({from, half});
                    stretches.push_back({half, to});
                }
            }
        }
        at = end;
    }
    SysexHandle h = Sentinel;
    // A 1 MiB block needs a region of its own, and none can be found below 4 GiB now.
    const HRESULT full = filterView()->create(1024 * 1024, &h);
    // The handle is captured while everything is reserved, before the release below.
    const SysexHandle whileFull = h;
    for (void* p : taken) VirtualFree(p, 0, MEM_RELEASE);
    EXPECT_EQ(full, E_OUTOFMEMORY);
    EXPECT_EQ(whileFull, 0u);
    // Once the space is released, the same size succeeds.
    h = make(1024 * 1024);
    EXPECT_NE(h, 0u);
    EXPECT_EQ(S_OK, sysexAllocator().free(h));
}
#endif

TEST(SysexAllocator, ResizeCopiesTheSmallerSizeAndKeepsTheOld) {
    struct Case {
        uint32_t from, to, copied;
    } cases[] = {{8, 3, 3}, {3, 8, 3}, {0, 4, 0}, {6, 6, 6}};
    for (const Case& c : cases) {
        SysexHandle old = make(c.from);
        uint8_t* oldData;
        uint32_t oldSize;
        ASSERT_EQ(S_OK, filterView()->getData(old, &oldData, &oldSize));
        for (uint32_t i = 0; i < c.from; ++i) oldData[i] = uint8_t(0x10 + i);

        SysexHandle fresh = Sentinel;
        ASSERT_EQ(S_OK, filterView()->resize(old, c.to, &fresh)) << c.from << "->" << c.to;
        // A resize always yields a new block, and the old one stays valid with its old size until
        // freed.
        EXPECT_NE(old, fresh);
        uint8_t* data;
        uint32_t size;
        ASSERT_EQ(S_OK, filterView()->getData(fresh, &data, &size));
        EXPECT_EQ(c.to, size);
        for (uint32_t i = 0; i < c.copied; ++i) EXPECT_EQ(0x10 + i, data[i]) << i;
        EXPECT_TRUE(sysexAllocator().isValid(old));
        ASSERT_EQ(S_OK, filterView()->getData(old, &oldData, &oldSize));
        EXPECT_EQ(c.from, oldSize);
        EXPECT_EQ(S_OK, sysexAllocator().free(old));
        EXPECT_EQ(S_OK, sysexAllocator().free(fresh));
    }
}

TEST(SysexAllocator, QueryInterface) {
    IMfxSysexAllocator* a = filterView();
    // Counts are compared with this start, since other tests may leave the shared object at any
    // count.
    const LONG start = sysexAllocator().referenceCount();
    void* out = reinterpret_cast<void*>(uintptr_t(Sentinel));
    // Each successful `QueryInterface` adds one reference and returns the same interface pointer,
    // whether the id asked for is the allocator's or `IUnknown`; hence `start + 2` below.
    EXPECT_EQ(S_OK, a->QueryInterface(mfxid::IMfxSysexAllocator, &out));
    EXPECT_EQ(static_cast<void*>(a), out);
    EXPECT_EQ(S_OK, a->QueryInterface(comid::IUnknown, &out));
    EXPECT_EQ(static_cast<void*>(a), out);
    EXPECT_EQ(start + 2, sysexAllocator().referenceCount());
    EXPECT_EQ(E_NOINTERFACE, a->QueryInterface(mfxid::IMfxEventList, &out));
    // A refused interface clears the out pointer.
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(E_POINTER, a->QueryInterface(mfxid::IMfxSysexAllocator, nullptr));

    // A read-only out pointer is refused without writing.
    void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(nullptr, page);
    *static_cast<uint32_t*>(page) = Sentinel;
    DWORD old;
    // The out pointer now lies in a page that cannot be written: the call must detect this and
    // fail with `E_POINTER` rather than fault, leaving the page unchanged and the count unchanged.
    ASSERT_TRUE(VirtualProtect(page, 4096, PAGE_READONLY, &old));
    EXPECT_EQ(E_POINTER, a->QueryInterface(mfxid::IMfxSysexAllocator, static_cast<void**>(page)));
    EXPECT_EQ(Sentinel, *static_cast<uint32_t*>(page));
    VirtualFree(page, 0, MEM_RELEASE);

    EXPECT_EQ(start + 2, sysexAllocator().referenceCount());
    // Gives back the two references the successful queries added.
    a->Release();
    a->Release();
}

TEST(SysexAllocator, ReleaseFromZeroGivesMinusOne) {
    IMfxSysexAllocator* a = filterView();
    const LONG start = sysexAllocator().referenceCount();
    // Exactly one of these loops runs: the first brings a positive count down to zero, and the
    // second brings a negative one up to zero.
    for (LONG i = 0; i < start; ++i) a->Release();
    for (LONG i = 0; i > start; --i) a->AddRef();
    ASSERT_EQ(0, sysexAllocator().referenceCount());
    // Releasing past zero keeps counting down, and returns −1 and then −2 as ULONG, with no
    // destruction.
    EXPECT_EQ(ULONG(-1), a->Release());
    EXPECT_EQ(ULONG(-2), a->Release());
    SysexHandle h = make(1);  // the object keeps working
    EXPECT_TRUE(sysexAllocator().isValid(h));
    EXPECT_EQ(S_OK, sysexAllocator().free(h));
    // Two `AddRef` calls bring the count back from −2 to 0.
    EXPECT_EQ(ULONG(-1), a->AddRef());
    EXPECT_EQ(0u, a->AddRef());
}

TEST(SysexAllocator, TableSlotsInOrder) {
    void* a = filterView();
    SysexHandle h = Sentinel;
    // Slots 3, 4 and 5, the ones after `IUnknown`'s three, are called with the argument lists of
    // `create`, `resize` and `getData`, checking the order of the interface table.
    ASSERT_EQ(S_OK, (callSlot<HRESULT, uint32_t, SysexHandle*>(a, 3, 2u, &h)));
    SysexHandle r = Sentinel;
    ASSERT_EQ(S_OK, (callSlot<HRESULT, SysexHandle, uint32_t, SysexHandle*>(a, 4, h, 7u, &r)));
    uint8_t* data;
    uint32_t size = 0;
    ASSERT_EQ(S_OK, (callSlot<HRESULT, SysexHandle, uint8_t**, uint32_t*>(a, 5, r, &data, &size)));
    EXPECT_EQ(7u, size);
    EXPECT_EQ(S_OK, sysexAllocator().free(h));
    EXPECT_EQ(S_OK, sysexAllocator().free(r));
}

PAL_LEFT_OUT_WHEN_EMULATED("SysexAllocator.ThreadsCreatingAndFreeingLoseNothing", "contending threads crash the emulator");
TEST(SysexAllocator, ThreadsCreatingAndFreeingLoseNothing) {
    // Four threads each make 2000 blocks of sizes 0 to 63 and free the even-numbered ones at once,
    // so 4 × 1000 = 4000 stay alive.
    const int Threads = 4, PerThread = 2000;
    std::vector<std::vector<SysexHandle>> made(Threads);
    std::atomic<int> failures{0};
    std::vector<Thread> workers;
    for (int t = 0; t < Threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i) {
                SysexHandle h = 0;
                if (sysexAllocator().create(uint32_t(i % 64), &h) != S_OK) ++failures;
                // Every handle is recorded, even if its create failed, so that the indexes stay
                // aligned with `i`.
                made[t].push_back(h);
                // Free every other block at once, from the thread that made it.
                if (i % 2 == 0 && sysexAllocator().free(h) != S_OK) ++failures;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(0, failures.load());

    // Every kept block is still valid and distinct; the others are gone. Then all
    // threads race to free the same kept blocks: each is freed exactly once.
    std::set<SysexHandle> kept;
    // Only the odd-numbered handles are checked and kept; all must be valid and distinct.
    for (int t = 0; t < Threads; ++t)
        for (int i = 0; i < PerThread; ++i) {
            const SysexHandle h = made[t][i];
            if (i % 2 == 1) {
                EXPECT_TRUE(sysexAllocator().isValid(h));
                kept.insert(h);
            }
        }
    EXPECT_EQ(size_t(Threads * PerThread / 2), kept.size());
    const std::vector<SysexHandle> shared(kept.begin(), kept.end());
    std::atomic<int> freed{0}, refused{0};
    // In the second round, four threads each try to free all 4000 kept handles: exactly one free
    // per handle may succeed, giving 4000 freed and 4000 × 3 = 12000 refused.
    workers.clear();
    for (int t = 0; t < Threads; ++t)
        workers.emplace_back([&] {
            for (SysexHandle h : shared) (sysexAllocator().free(h) == S_OK ? freed : refused)++;
        });
    for (auto& w : workers) w.join();
    EXPECT_EQ(int(shared.size()), freed.load());
    EXPECT_EQ(int(shared.size()) * (Threads - 1), refused.load());
    for (SysexHandle h : shared) EXPECT_FALSE(sysexAllocator().isValid(h));
}

}  // namespace
