/*
 * Implements both direct list types over one vector of records. QueryInterface hands out the list
 * itself for IUnknown and for the list interface ids that match its record type. add copies a
 * record in, get copies one out by index, and allocator always names directBlocks(). clear frees
 * the sysex blocks that the records name, then empties the vector. The member definitions live
 * only here, so the two explicit instantiations at the end are the only versions that exist.
 */
#include "DirectEventList.h"

#include <algorithm>
#include <new>

#include "ComIds.h"
#include "DirectBlocks.h"

namespace {
// Only MfxEvent records of the three block types carry a handle. The MfxShortEvent overload always
// says no, so clear compiles for both record types.
bool blockOf(const MfxEvent& e, SysexHandle* block) {
    if (e.type != MfxSysex && e.type != MfxBlock9 && e.type != MfxBlock10) return false;
    *block = mfxdata::blockHandle(e);
    return true;
}
bool blockOf(const MfxShortEvent&, SysexHandle*) { return false; }

// The overload is chosen by a null pointer of the record type, since QueryInterface has no record
// at hand.
bool listId(const IID& iid, const MfxEvent*) {
    return sameId(&iid, &mfxid::IMfxEventList) || sameId(&iid, &mfxid::IMfxEventList2);
}
bool listId(const IID& iid, const MfxShortEvent*) { return sameId(&iid, &mfxid::IMfxShortEventList); }
}  // namespace

template <class Record, class Interface>
HRESULT STDMETHODCALLTYPE DirectList<Record, Interface>::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!sameId(&iid, &comid::IUnknown) && !listId(iid, static_cast<const Record*>(nullptr))) return E_NOINTERFACE;
    *out = static_cast<Interface*>(this);
    return S_OK;
}

template <class Record, class Interface>
HRESULT STDMETHODCALLTYPE DirectList<Record, Interface>::add(const Record* event) {
    if (!event) return E_POINTER;
    // Called from inside the filter: nothing may throw through its frames.
    try {
        records_.push_back(*event);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

template <class Record, class Interface>
HRESULT STDMETHODCALLTYPE DirectList<Record, Interface>::count(int32_t* out) {
    if (!out) return E_POINTER;
    *out = size();
    return S_OK;
}

template <class Record, class Interface>
HRESULT STDMETHODCALLTYPE DirectList<Record, Interface>::get(int32_t index, Record* out) {
    if (!out) return E_POINTER;
    // E_UNEXPECTED past the end is what stops index loops such as DirectFilter::forget's.
    if (index < 0 || index >= size()) return E_UNEXPECTED;
    *out = records_[size_t(index)];
    return S_OK;
}

template <class Record, class Interface>
HRESULT STDMETHODCALLTYPE DirectList<Record, Interface>::allocator(IMfxSysexAllocator** out) {
    if (!out) return E_POINTER;
    *out = &directBlocks();
    return S_OK;
}

template <class Record, class Interface>
void DirectList<Record, Interface>::clear() {
    // The handle vector can fail to allocate; catching here keeps clear from throwing out of the
    // destructor.
    try {
        std::vector<SysexHandle> blocks;
        SysexHandle block = 0;
        for (const Record& r : records_)
            if (blockOf(r, &block)) blocks.push_back(block);
        // A record repeated by the filter names its block twice: it is freed once.
        std::sort(blocks.begin(), blocks.end());
        // After sorting, unique drops repeats, so a handle named by several records is freed
        // exactly once.
        blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
        for (SysexHandle b : blocks) directBlocks().free(b);
    } catch (...) {
        // Out of memory for the list of handles: the blocks are left, not freed twice.
    }
    records_.clear();
}

// The explicit instantiations are needed because the template members are defined only in this
// file.
template class DirectList<MfxEvent, IMfxEventList>;
template class DirectList<MfxShortEvent, IMfxShortEventList>;
