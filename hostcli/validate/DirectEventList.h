// The event lists of a filter driven without the module: MfxEvent records for the
// sequenced calls, MfxShortEvent records for the live one. A list lives where its owner
// put it: a filter's extra Release never ends it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "MfxInterfaces.h"

template <class Record, class Interface>
class DirectList final : public Interface {
public:
    DirectList() = default;
    ~DirectList() { clear(); }
    DirectList(const DirectList&) = delete;
    DirectList& operator=(const DirectList&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE add(const Record* event) override;
    HRESULT STDMETHODCALLTYPE count(int32_t* out) override;
    HRESULT STDMETHODCALLTYPE get(int32_t index, Record* out) override;
    // The sequenced list's slot 6; a plain member of the live one.
    HRESULT STDMETHODCALLTYPE allocator(IMfxSysexAllocator** out);

    int32_t size() const { return int32_t(records_.size()); }
    // Frees the records' sysex blocks, each once, then empties the list.
    void clear();

private:
    std::vector<Record> records_;
};

using DirectEventList = DirectList<MfxEvent, IMfxEventList>;
using DirectShortEventList = DirectList<MfxShortEvent, IMfxShortEventList>;
