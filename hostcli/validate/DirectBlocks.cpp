/*
 * Hands out sysex blocks through IMfxSysexAllocator. Each block is a SysexBlock header with a
 * magic value and size followed by its data, and the handle is the header's address. live_ maps
 * every live handle to its size under an SRW lock, and calls check a handle against it before
 * touching memory. A freed block is marked FreedMagic and kept in a ring of kHeldBack entries; its
 * memory is released only when a later free pushes it out or the instance is destroyed.
 * directBlocks() returns a function-local static instance.
 */
#include "DirectBlocks.h"

#include <algorithm>
#include <cstring>

#include "ComIds.h"

namespace {
SysexBlock* at(SysexHandle h) { return reinterpret_cast<SysexBlock*>(static_cast<uintptr_t>(h)); }
size_t bytesOf(uint32_t size) { return size_t(size) + sizeof(SysexBlock); }
}  // namespace

DirectBlocks& directBlocks() {
    static DirectBlocks blocks;
    return blocks;
}

DirectBlocks::~DirectBlocks() {
    // Releases held-back and live blocks alike; empty ring slots hold a zero block, which giveBack
    // skips.
    for (const Held& h : heldBack_) giveBack(h);
    for (const auto& live : live_) giveBack({live.first, live.second});
}

HRESULT STDMETHODCALLTYPE DirectBlocks::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!sameId(&iid, &comid::IUnknown) && !sameId(&iid, &mfxid::IMfxSysexAllocator)) return E_NOINTERFACE;
    *out = static_cast<IMfxSysexAllocator*>(this);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DirectBlocks::create(uint32_t size, SysexHandle* out) {
    if (!out) return E_POINTER;
    *out = 0;
    // Refuses sizes whose total with the header would pass UINT32_MAX.
    if (size > UINT32_MAX - sizeof(SysexBlock)) return E_OUTOFMEMORY;
    void* memory = memory_.allocate(bytesOf(size));
    if (!memory) return E_OUTOFMEMORY;
    // Memory that platform::below4GiB rejects is released, and the call reports E_OUTOFMEMORY.
    if (!platform::below4GiB(memory, bytesOf(size))) {
        memory_.release(memory, bytesOf(size));
        return E_OUTOFMEMORY;
    }
    const SysexHandle handle = SysexHandle(reinterpret_cast<uintptr_t>(memory));
    at(handle)->magic = SysexBlock::Magic;
    at(handle)->size = size;
    // If recording the handle throws, the memory is released and nothing is handed out.
    try {
        SrwExclusive hold(lock_);
        live_.emplace(handle, size);
    } catch (...) {
        memory_.release(memory, bytesOf(size));
        return E_OUTOFMEMORY;
    }
    *out = handle;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DirectBlocks::resize(SysexHandle old, uint32_t size, SysexHandle* out) {
    if (!isValid(old)) return E_INVALIDARG;
    if (!out) return E_POINTER;
    SysexHandle made = 0;
    // create takes the exclusive lock itself, and an SRW lock cannot be taken again by the thread
    // holding it, so the new block is made before the shared lock below is taken.
    const HRESULT hr = create(size, &made);
    if (FAILED(hr)) return hr;
    bool copied = false;
    {
        // Another thread may free the old block meanwhile: it is read under the lock.
        // The old block stays the filter's to free, as in the module.
        SrwShared hold(lock_);
        const auto found = live_.find(old);
        if (found != live_.end()) {
            // Copies the smaller of the two sizes: growing 10 bytes to 16 leaves the last 6
            // uninitialised, and shrinking to 4 keeps the first 4.
            std::memcpy(at(made)->data, at(old)->data, std::min(found->second, size));
            copied = true;
        }
    }
    if (!copied) {
        // The new block goes back through free once the shared lock has been let go.
        free(made);
        return E_INVALIDARG;
    }
    *out = made;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE DirectBlocks::getData(SysexHandle block, uint8_t** data, uint32_t* size) {
    if (!data || !size) return E_POINTER;
    uint32_t n = 0;
    if (!liveSize(block, &n)) return E_INVALIDARG;
    *data = at(block)->data;
    *size = n;
    return S_OK;
}

bool DirectBlocks::liveSize(SysexHandle block, uint32_t* size) const {
    SrwShared hold(lock_);
    const auto found = live_.find(block);
    if (!block || found == live_.end()) return false;
    *size = found->second;
    return true;
}

bool DirectBlocks::isValid(SysexHandle block) const {
    uint32_t ignored = 0;
    return liveSize(block, &ignored);
}

size_t DirectBlocks::liveCount() const {
    SrwShared hold(lock_);
    return live_.size();
}

bool DirectBlocks::free(SysexHandle block) {
    Held oldest{};
    {
        SrwExclusive hold(lock_);
        const auto found = live_.find(block);
        if (!block || found == live_.end()) return false;
        at(block)->magic = SysexBlock::FreedMagic;
        // The slot at nextHeld_ holds the oldest held-back block. It is swapped for this one, and
        // its memory is released after the lock is let go.
        oldest = heldBack_[nextHeld_];
        heldBack_[nextHeld_] = {block, found->second};
        nextHeld_ = (nextHeld_ + 1) % kHeldBack;
        live_.erase(found);
    }
    giveBack(oldest);
    return true;
}

void DirectBlocks::giveBack(Held held) {
    if (held.block) memory_.release(at(held.block), bytesOf(held.size));
}
