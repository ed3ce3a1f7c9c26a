// The sysex blocks of a filter driven without the module. They are laid out as the
// module lays them out (a handle is the address of the block below 4 GiB), so a filter
// that reads through its handle meets here what it meets in the module.
#pragma once

#include <windows.h>

#include <cstdint>
#include <unordered_map>

#include "LowMemory.h"
#include "MfxInterfaces.h"

class DirectBlocks final : public IMfxSysexAllocator {
public:
    DirectBlocks() = default;
    ~DirectBlocks();
    DirectBlocks(const DirectBlocks&) = delete;
    DirectBlocks& operator=(const DirectBlocks&) = delete;

    // One object for the process's life: a filter's extra Release never ends it.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE create(uint32_t size, SysexHandle* out) override;
    HRESULT STDMETHODCALLTYPE resize(SysexHandle old, uint32_t size, SysexHandle* out) override;
    HRESULT STDMETHODCALLTYPE getData(SysexHandle block, uint8_t** data, uint32_t* size) override;

    // Only blocks made here and not yet freed are valid.
    bool isValid(SysexHandle block) const;
    // False, and nothing happens, for a block that is not valid.
    bool free(SysexHandle block);
    size_t liveCount() const;

private:
    struct Held {
        SysexHandle block;
        uint32_t size;
    };
    bool liveSize(SysexHandle block, uint32_t* size) const;
    void giveBack(Held held);

    // Filters may call from any thread; the sizes kept here are what is trusted, not
    // the headers, which a filter can write.
    mutable SRWLOCK lock_ = SRWLOCK_INIT;
    std::unordered_map<SysexHandle, uint32_t> live_;
    // A freed block's memory is kept back a while, so that a stale handle does not name
    // a new block at once and pass for a live one.
    static constexpr size_t kHeldBack = 1024;
    Held heldBack_[kHeldBack] = {};
    size_t nextHeld_ = 0;
    platform::LowMemory memory_;
};

// The validator's one set of blocks.
DirectBlocks& directBlocks();
