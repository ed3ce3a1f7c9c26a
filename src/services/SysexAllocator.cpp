/*
 * Allocates sysex blocks as a header followed by data, and uses the block's address, stored in a
 * `SysexHandle`, as its handle. The `live_` map of handles to sizes, guarded by an SRW lock,
 * decides validity; header contents are never trusted. Freeing removes a block from `live_` and
 * parks it in a 1024-slot quarantine ring, and only the block it displaces goes back to the heap.
 * `resize` builds on `create`, and `freeEach` retires many handles under a single lock hold.
 */
#include "services/SysexAllocator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ComIds.h"


namespace {
SysexBlock* blockAt(SysexHandle h) { return reinterpret_cast<SysexBlock*>(static_cast<uintptr_t>(h)); }
}  // namespace

SysexAllocator& sysexAllocator() {
    // Function-local static, constructed on first call and destroyed at unload.
    static SysexAllocator instance;
    return instance;
}

const InterfaceSlot* SysexAllocator::interfaceTable() {
    static const InterfaceSlot table[] = {
        entry<IMfxSysexAllocator>(&comid::IUnknown),
        entry<IMfxSysexAllocator>(&mfxid::IMfxSysexAllocator),
        end(),
    };
    return table;
}

HRESULT STDMETHODCALLTYPE SysexAllocator::create(uint32_t size, SysexHandle* out) {
    if (!out) return E_POINTER;
    *out = 0;
    // size + 12 must not wrap into a small block.
    if (size > UINT32_MAX - sizeof(SysexBlock)) return E_OUTOFMEMORY;
    const SysexHandle handle = obtain(size);
    if (!handle) return E_OUTOFMEMORY;
    SysexBlock* block = blockAt(handle);
    block->magic = SysexBlock::Magic;
    block->size = size;
    // `emplace` can throw `bad_alloc`; the fresh block is returned to the heap before reporting
    // out of memory.
    try {
        SrwExclusive hold(lock_);
        live_.emplace(handle, size);
    } catch (...) {
        giveBack({handle, size});
        return E_OUTOFMEMORY;
    }
    *out = handle;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE SysexAllocator::resize(SysexHandle old, uint32_t size, SysexHandle* out) {
    if (!isValid(old)) return E_INVALIDARG;
    if (!out) return E_POINTER;
    // The new block is made before the old one is checked under the lock. The old block stays
    // live, and freeing it is left to the caller.
    const HRESULT hr = create(size, out);
    if (FAILED(hr)) return hr;
    {
        // Validate and copy under the lock: another thread may free the old block
        // meanwhile. Both sizes are our own, so the copy stays inside both blocks.
        SrwShared hold(lock_);
        auto at = live_.find(old);
        if (at != live_.end()) {
            // For example, resizing a 10-byte block to 4 copies 4 bytes, while growing it to 20
            // copies 10 and leaves the rest unset.
            std::memcpy(blockAt(*out)->data, blockAt(old)->data, std::min(at->second, size));
            return S_OK;
        }
    }
    // The old block was freed in between, so the member `free` drops the new block again and
    // `*out` is cleared.
    free(*out);
    *out = 0;
    return E_INVALIDARG;
}

HRESULT STDMETHODCALLTYPE SysexAllocator::getData(SysexHandle block, uint8_t** data, uint32_t* size) {
    if (!data || !size) return E_POINTER;
    uint32_t n = 0;
    if (!liveSize(block, &n)) return E_INVALIDARG;
    *data = blockAt(block)->data;
    *size = n;
    return S_OK;
}

bool SysexAllocator::liveSize(SysexHandle block, uint32_t* size) const {
    if (!block) return false;
    SrwShared hold(lock_);
    auto at = live_.find(block);
    if (at == live_.end()) return false;
    *size = at->second;
    return true;
}

size_t SysexAllocator::liveCount() const {
    SrwShared hold(lock_);
    return live_.size();
}

bool SysexAllocator::isValid(SysexHandle block) const {
    uint32_t ignored;
    return liveSize(block, &ignored);
}

SysexAllocator::~SysexAllocator() {
    // Only quarantined blocks are returned here.
    for (const Retired& r : quarantine_) giveBack(r);
}

SysexHandle SysexAllocator::obtain(uint32_t size) {
    const size_t bytes = size_t(size) + sizeof(SysexBlock);
    // In a 32-bit process a pointer fits the handle, so `malloc` serves; otherwise `low_` supplies
    // memory meant to lie low.
    constexpr bool narrow = sizeof(void*) == sizeof(SysexHandle);
    void* p = narrow ? std::malloc(bytes) : low_.allocate(bytes);
    if (!p) return 0;
    // Checks the whole range, not just its start, against the 4 GiB limit.
    if (!platform::below4GiB(p, bytes)) {
        // Never a handle that names another address.
        if (narrow) std::free(p);
        else low_.release(p, bytes);
        return 0;
    }
    return SysexHandle(reinterpret_cast<uintptr_t>(p));
}

void SysexAllocator::giveBack(Retired r) {
    if (!r.block) return;
    if (sizeof(void*) == sizeof(SysexHandle)) std::free(blockAt(r.block));
    else low_.release(blockAt(r.block), size_t(r.size) + sizeof(SysexBlock));
}

SysexAllocator::Retired SysexAllocator::retire(SysexHandle block) {
    auto at = live_.find(block);
    if (at == live_.end()) return {};
    const Retired now{block, at->second};
    live_.erase(at);
    // Marks the header, while the quarantine keeps the memory allocated.
    blockAt(block)->magic = SysexBlock::FreedMagic;
    // The slot's previous occupant is returned for release. During the first 1024 retirements this
    // is the empty entry, which `giveBack` ignores; the index wraps from 1023 to 0.
    const Retired oldest = quarantine_[quarantineNext_];
    quarantine_[quarantineNext_] = now;
    quarantineNext_ = (quarantineNext_ + 1) % quarantineSize;
    return oldest;
}

HRESULT SysexAllocator::free(SysexHandle block) {
    if (!block) return E_INVALIDARG;
    Retired released{};
    {
        SrwExclusive hold(lock_);
        if (live_.find(block) == live_.end()) return E_INVALIDARG;
        released = retire(block);
    }
    // The heap release happens after the lock is dropped.
    giveBack(released);
    return S_OK;
}

void SysexAllocator::freeEach(SysexHandle* handles, size_t count) {
    // One step under the lock: a handle listed twice can't free another thread's new
    // block that took the same address in between.
    std::sort(handles, handles + count);
    // After sorting, `unique` moves one copy of each handle to the front; `retire` returns an
    // empty entry for invalid handles, so they cost nothing.
    SysexHandle* last = std::unique(handles, handles + count);
    SrwExclusive hold(lock_);
    for (SysexHandle* h = handles; h != last; ++h) giveBack(retire(*h));
}
