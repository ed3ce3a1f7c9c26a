// The one process-wide allocator of sysex blocks that filters and the module share.
#pragma once

#include <windows.h>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "host/ComObject.h"
#include "MfxInterfaces.h"
#include "LowMemory.h"


// Filters may call it from any thread, so its count is interlocked; it never
// destroys itself.
class SysexAllocator : public ComObject<SysexAllocator, lifetime::SharedStatic, IMfxSysexAllocator> {
public:
    SysexAllocator() = default;
    // At unload: the held-back memory goes to the heap.
    ~SysexAllocator() override;

    static const InterfaceSlot* interfaceTable();
    HRESULT STDMETHODCALLTYPE create(uint32_t size, SysexHandle* out) override;
    HRESULT STDMETHODCALLTYPE resize(SysexHandle old, uint32_t size, SysexHandle* out) override;
    HRESULT STDMETHODCALLTYPE getData(SysexHandle block, uint8_t** data, uint32_t* size) override;

    // Module-side: only blocks made here and not yet freed are valid.
    bool isValid(SysexHandle block) const;
    // E_INVALIDARG (and nothing happens) for an invalid block.
    HRESULT free(SysexHandle block);
    // Frees each distinct valid block of handles[0..count) once, in one step; sorts
    // the handles. Invalid ones are left alone.
    void freeEach(SysexHandle* handles, size_t count);

    // Blocks made and not yet freed.
    size_t liveCount() const;

    // Freed blocks whose memory is held back from reuse.
    static constexpr size_t quarantineSize = 1024;

private:
    // Reads a live block's size under the lock; false for an invalid block.
    bool liveSize(SysexHandle block, uint32_t* size) const;
    struct Retired {
        SysexHandle block;
        uint32_t size;
    };
    // Under the exclusive lock: ends a live block; returns the block whose memory
    // may now go back (block 0 for none).
    Retired retire(SysexHandle block);
    // A block's memory: in a 64-bit process from below 4 GiB, where its 32-bit handle
    // can name it; 0 when there is none.
    SysexHandle obtain(uint32_t size);
    void giveBack(Retired retired);

    // Filters may create from any thread. The live blocks and their sizes are what
    // validation trusts: a block's own header is memory a filter can write.
    mutable SRWLOCK lock_ = SRWLOCK_INIT;
    std::unordered_map<SysexHandle, uint32_t> live_;
    // A handle is an address: a freed block's memory is kept for a while, so that the
    // heap can't give its address to a new block and a stale handle become valid again.
    Retired quarantine_[quarantineSize] = {};
    size_t quarantineNext_ = 0;
    platform::LowMemory low_;
};

// The module's one allocator, alive from load to unload.
SysexAllocator& sysexAllocator();
